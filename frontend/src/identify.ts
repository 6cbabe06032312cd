// Words of the Identify panel that do not depend on the screen.
import { ApiError } from "./api";
import type { Source, SourceKinds } from "./types";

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

// The media server an item was imported from (its kind's name), or null for a file of a file source.
// Such an item's details are the server's own and its next scan writes them again, so a TMDB pick
// would not stay: it is fixed on that server instead.
export function mediaServerOf(sourceId: number, sources: Source[], kinds: SourceKinds): string | null {
  const kind = sources.find((s) => s.id === sourceId)?.kind;
  const library = kind ? kinds.library_kinds.find((k) => k.id === kind) : undefined;
  return library ? library.name : null;
}
