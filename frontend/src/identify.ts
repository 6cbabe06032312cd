// Words of the Identify panel that do not depend on the screen.
import { ApiError } from "./api";

// Lookups are off when the server has neither a TMDB key nor a sign-in at the account relay.
export function lookupsOff(e: unknown): boolean {
  return e instanceof ApiError && e.status === 503;
}

export function noMatchesText(q: string, year: string): string {
  const y = year.trim();
  return `No matches on TMDB for “${q.trim()}”${y ? ` in ${y}` : ""}.`;
}

// A year field holds four digits or nothing; anything else is not sent as it is.
export function cleanYear(text: string): string | null {
  const t = text.trim();
  if (t === "") return "";
  return /^\d{4}$/.test(t) ? t : null;
}
