// What the navigation's search box shows of each answer and where it leads.
import type { LibraryHit } from "./types";
import { displayTitle, displayYear, episodeCode, episodeTitle, showKey } from "./urls";

// How long typing must pause before the box asks the server.
export const SEARCH_PAUSE_MS = 250;

// A film or an episode opens its own page, a show the page of its episodes.
export function hitHref(hit: LibraryHit): string {
  if (hit.kind === "show") return `/shows/${encodeURIComponent(showKey(hit))}`;
  return `/item/${hit.id}`;
}

export interface HitLabel {
  title: string;
  detail: string;
}

export function hitLabel(hit: LibraryHit): HitLabel {
  if (hit.kind === "show") {
    return { title: hit.title, detail: `Show · ${hit.episode_count} ${hit.episode_count === 1 ? "episode" : "episodes"}` };
  }
  if (hit.kind === "episode") {
    const code = episodeCode(hit.season, hit.episode);
    const name = episodeTitle(hit);
    // A file named only by its show has no name of its own: its number says it already.
    const ownName = hit.title && hit.title.trim() && hit.title !== hit.parsed_title ? ` · ${name}` : "";
    return { title: `${hit.parsed_title}${code ? ` ${code}` : ""}`, detail: `Episode${ownName}` };
  }
  const year = displayYear(hit);
  return { title: displayTitle(hit), detail: year ? `Film · ${year}` : "Film" };
}

// The option made active by an arrow key: ArrowDown from the box (none active) goes to the first answer, and the
// ends hold rather than wrap, so ArrowUp from the first answer goes back to the box (-1).
export function moveActive(active: number, count: number, key: "ArrowDown" | "ArrowUp"): number {
  if (count === 0) return -1;
  if (key === "ArrowDown") return Math.min(active + 1, count - 1);
  return Math.max(active - 1, -1);
}
