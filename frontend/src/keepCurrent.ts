// How a source keeps itself current, in the words the sources list shows.
import type { WatchStatus } from "./types";

// The server writes UTC without a zone.
export function parseServerTime(iso: string): Date {
  return new Date(/[zZ]|[+-]\d\d:?\d\d$/.test(iso) ? iso : `${iso}Z`);
}

// "in 40 min", "in 5 h", "in 1 h 30 min": near times to the minute, later ones to the hour.
export function untilText(ms: number): string {
  const minutes = Math.round(ms / 60000);
  if (minutes < 1) return "in under a minute";
  if (minutes < 60) return `in ${minutes} min`;
  if (minutes < 120) return minutes % 60 ? `in 1 h ${minutes % 60} min` : "in 1 h";
  return `in ${Math.round(minutes / 60)} h`;
}

export interface KeepCurrent {
  // "watching", "scheduled" (rescanned on a schedule), or "manual" (only scanned when asked).
  mode: "watching" | "scheduled" | "manual";
  text: string;
  // Why a local folder is not watched, when it could not be; shown as a warning.
  problem: string | null;
  // The next scan's time, for a tooltip and the <time> element.
  at: Date | null;
}

export function keepCurrent(status: WatchStatus, now: Date, locale?: string): KeepCurrent {
  if (status.watching) return { mode: "watching", text: "Watching", problem: null, at: null };
  const parsed = status.next_scan_at ? parseServerTime(status.next_scan_at) : null;
  const at = parsed && !Number.isNaN(parsed.getTime()) ? parsed : null;
  const problem = status.watch_error
    ? `Cannot watch this folder: ${status.watch_error}.${at ? " It is rescanned on a schedule instead." : ""}`
    : null;
  if (!at) return { mode: "manual", text: "No scheduled scans: rescan by hand", problem, at: null };
  const ms = at.getTime() - now.getTime();
  // Beyond a day the hour count means little; the date and time say it better.
  const text =
    ms < 24 * 3600 * 1000
      ? `Next scan ${untilText(ms)}`
      : `Next scan on ${at.toLocaleString(locale, { weekday: "short", day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" })}`;
  return { mode: "scheduled", text, problem, at };
}
