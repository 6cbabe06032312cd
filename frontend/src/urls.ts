// Addresses and names the screens build from server records.
import { query } from "./api";
import type { Media, ServerConfig, Show } from "./types";

export type ImageKind = "poster" | "backdrop" | "profile";

// A TMDB image address from the server's image base and sizes; media-server items already carry a
// full address in their poster field, which is used as it is.
export function imageUrl(config: ServerConfig | null, path: string | null | undefined, kind: ImageKind): string | null {
  if (!path) return null;
  if (/^https?:\/\//i.test(path) || path.startsWith("/api/")) return path;
  if (!config || !config.image_base) return null;
  const size = kind === "poster" ? config.poster_size : kind === "backdrop" ? config.backdrop_size : config.profile_size;
  const base = config.image_base.replace(/\/+$/, "");
  return `${base}/${size}/${path.replace(/^\/+/, "")}`;
}

export function displayTitle(item: Pick<Media, "title" | "parsed_title">): string {
  return item.title && item.title.trim() ? item.title : item.parsed_title;
}

// The year to show: a matched item's release year (a file named with a wrong year keeps that year in
// `year`, and a match picked by hand may differ from it), else the year read from the file name.
export function displayYear(item: Pick<Media, "year" | "matched" | "release_date">): number | null {
  const released = item.matched && item.release_date ? /^(\d{4})-/.exec(item.release_date) : null;
  return released ? Number(released[1]) : item.year;
}

// An episode's own name; an unmatched file has only its show's name, so it is called by its number.
export function episodeTitle(item: Pick<Media, "title" | "episode">): string {
  if (item.title && item.title.trim()) return item.title;
  return item.episode !== null ? `Episode ${item.episode}` : "Episode";
}

// The key the episodes endpoint takes for a show: its TMDB id, else "name:" + its title.
export function showKey(show: Pick<Show, "show_tmdb_id" | "title">): string {
  return show.show_tmdb_id !== null && show.show_tmdb_id !== undefined ? String(show.show_tmdb_id) : `name:${show.title}`;
}

// A show's own poster, made by the server for a show without artwork: a frame of its first episode, else a
// title card.
export function showPosterUrl(show: Pick<Show, "show_tmdb_id" | "title">, width = 480): string {
  return `/api/library/shows/${encodeURIComponent(showKey(show))}/poster${query({ w: width })}`;
}

export function episodeCode(season: number | null, episode: number | null): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  if (season === null && episode === null) return "";
  if (episode === null) return `S${pad(season ?? 0)}`;
  return `S${pad(season ?? 0)}E${pad(episode)}`;
}

// An HLS playlist for another audio track or start point: the server's stem + /a{n}/o{offset}/index.m3u8.
export function hlsUrl(hlsBase: string, audioIndex: number, offsetSeconds: number): string {
  const base = hlsBase.replace(/\/+$/, "");
  const audio = Math.max(0, Math.floor(audioIndex));
  const offset = Math.max(0, Math.floor(offsetSeconds));
  return `${base}/a${audio}/o${offset}/index.m3u8`;
}

// A subtitle track as WebVTT. A transcode that starts at an offset begins its own clock at 0, so the cues
// are moved earlier by the same offset; a direct stream keeps the file's clock.
export function subtitleUrl(subtitlesUrl: string, trackId: string, offsetSeconds: number): string {
  const offset = offsetSeconds > 0 ? offsetSeconds : undefined;
  return `${subtitlesUrl.replace(/\/+$/, "")}/track.vtt${query({ id: trackId, offset })}`;
}

// A scrubber picture; the server keeps one per 5 seconds, so the time is sent rounded to that. With the item's
// length known, the time stays on a picture inside it: rounding up near the end would ask for a frame past the
// last one, which has no picture.
export function thumbUrl(itemId: number, seconds: number, width = 280, duration?: number | null): string {
  let t = Math.max(0, Math.round(seconds / 5) * 5);
  if (duration && duration > 0) t = Math.min(t, Math.max(0, Math.ceil(duration / 5) * 5 - 5));
  return `/api/thumb/${itemId}${query({ t, w: width })}`;
}

export function formatTime(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) seconds = 0;
  const s = Math.floor(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${sec}` : `${m}:${sec}`;
}

export function progressFraction(item: Pick<Media, "position_seconds" | "duration_seconds">): number {
  if (!item.duration_seconds || item.duration_seconds <= 0) return 0;
  return Math.min(1, Math.max(0, item.position_seconds / item.duration_seconds));
}

// A frame of the film itself for an item without artwork: about a tenth into it, past opening titles
// and black leaders. The length is the one the player reported, else TMDB's runtime, else a guess.
export function frameTime(item: Pick<Media, "duration_seconds" | "runtime">): number {
  const length = item.duration_seconds > 0 ? item.duration_seconds : item.runtime ? item.runtime * 60 : 0;
  return length > 0 ? length / 10 : 30;
}

export function frameUrl(item: Pick<Media, "id" | "duration_seconds" | "runtime">, width = 320): string {
  return thumbUrl(item.id, frameTime(item), width);
}
