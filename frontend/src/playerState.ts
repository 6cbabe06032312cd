// The pure decisions of the player, kept apart from the video element so they can be tested.
import type { IntroMarker, Playback } from "./types";
import { formatTime, hlsUrl } from "./urls";

export interface StreamChoice {
  kind: "direct" | "hls";
  url: string;
  // Where the stream's own clock 0 lies in the item's time.
  offset: number;
  audioIndex: number;
}

// The first stream to play: the direct file when the server says the browser can take it, else the
// transcode, started at the resume point so the viewer does not wait for the part before it.
export function initialStream(pb: Playback, start: number, audioIndex?: number): StreamChoice {
  const defaultAudio = audioIndex ?? pb.audio_tracks.find((t) => t.default)?.index ?? pb.audio_tracks[0]?.index ?? 0;
  if (pb.mode === "direct" && (audioIndex === undefined || audioIndex === firstAudio(pb))) {
    return { kind: "direct", url: pb.direct_url, offset: 0, audioIndex: defaultAudio };
  }
  return hlsAt(pb, defaultAudio, start);
}

function firstAudio(pb: Playback): number {
  return pb.audio_tracks[0]?.index ?? 0;
}

export function hlsAt(pb: Playback, audioIndex: number, position: number): StreamChoice {
  const offset = Math.max(0, Math.floor(position));
  if (pb.hls_base) return { kind: "hls", url: hlsUrl(pb.hls_base, audioIndex, offset), offset, audioIndex };
  // Without a stem (a media server's own stream) there is only the one address.
  return { kind: pb.hls_url ? "hls" : "direct", url: pb.hls_url ?? pb.direct_url, offset: 0, audioIndex };
}

// Whether another audio track can be chosen: it takes the transcode, which needs the stem.
export function canSwitchAudio(pb: Playback): boolean {
  return !!pb.hls_base && pb.audio_tracks.length > 1;
}

// A seek inside a transcode can stay in the same stream only while the target lies within the part
// already produced; anything else starts a new transcode at the target.
export function seekPlan(stream: StreamChoice, target: number, seekableEnd: number): { restart: boolean; local: number } {
  if (stream.kind === "direct") return { restart: false, local: Math.max(0, target) };
  const local = target - stream.offset;
  if (local >= 0 && local <= seekableEnd) return { restart: false, local };
  return { restart: true, local: 0 };
}

// "Skip intro" shows from the intro's start until shortly before its end.
export function inIntro(intro: IntroMarker | null, position: number): boolean {
  if (!intro || intro.end <= intro.start) return false;
  return position >= intro.start && position < intro.end - 0.5;
}

// Whether to offer "Skip intro": a chapter names the intro, or the assumed one ends within the first third
// of the item (an assumed 90 s intro of a 2-minute clip is most of it); never while the next-episode card
// is up, which sits in the same place, and never to a point at or past the item's end (a chapter list
// that does not fit the file), which would skip the whole item.
export function offerSkipIntro(intro: IntroMarker | null, position: number, duration: number, nextCardShown: boolean): boolean {
  if (!intro || nextCardShown) return false;
  if (duration > 0 && intro.end >= duration) return false;
  if (intro.source !== "chapter" && !(duration > 0 && intro.end < duration / 3)) return false;
  return inIntro(intro, position);
}

// The address that lets go of an HLS session (its playlist address without "/index.m3u8"), or null for a
// stream that is not one of the server's sessions.
export function hlsSessionPath(url: string): string | null {
  const path = url.split("?")[0];
  const m = /^(\/api\/hls\/\d+\/a\d+\/o\d+)\/index\.m3u8$/.exec(path);
  return m ? m[1] : null;
}

// Where to put the stream's own clock so that the film shows `target`: a stream whose time 0 lies at
// `start` in the film (a copied picture starts at the keyframe before the asked offset).
export function localTime(target: number, start: number): number {
  return Math.max(0, target - start);
}

export const PLAYBACK_RATES = [0.5, 0.75, 1, 1.25, 1.5, 2];

export const NEXT_COUNTDOWN_SECONDS = 10;

export type PlayError = "transcode-unavailable" | "gone" | "denied" | "failed" | "download-pending";

export function errorFromStatus(status: number): PlayError {
  if (status === 503) return "transcode-unavailable";
  if (status === 404 || status === 410) return "gone";
  if (status === 401) return "denied";
  return "failed";
}

export const ERROR_TEXT: Record<PlayError, string> = {
  "transcode-unavailable": "This video needs transcoding, but transcoding is unavailable on this server (ffmpeg is not installed).",
  gone: "This file is no longer available: it was moved or deleted, or its source cannot be reached.",
  denied: "The server refused the access token.",
  failed: "This video cannot be played.",
  "download-pending": "The rest of this video has not downloaded yet. Go back a little, or try again once more of it has arrived.",
};

// A downloading item streams only the part of its file that is complete from the start. The player maps
// those bytes to film time as if the bitrate were even, and keeps a margin back, since a film's bitrate is
// not: seeking a little short of the edge plays, seeking past it would stall on bytes the server refuses.
export const PLAYABLE_MARGIN_SECONDS = 3;
export const PLAYABLE_MARGIN_SHARE = 0.03;

export interface DownloadState {
  size: number;
  streamable_bytes: number;
  complete: boolean;
}

// How many seconds from the start can be played now, or null when the whole item can (complete, no
// download, or nothing to reckon with).
export function playableSeconds(map: DownloadState | null, duration: number): number | null {
  if (!map || map.complete || !(map.size > 0) || !(duration > 0)) return null;
  const share = Math.min(1, Math.max(0, map.streamable_bytes / map.size));
  const estimate = share * duration;
  return Math.max(0, estimate - Math.max(PLAYABLE_MARGIN_SECONDS, estimate * PLAYABLE_MARGIN_SHARE));
}

// What has already played is playable too, wherever the estimate puts the edge. (The browser's buffered
// ranges are no proof: for a file it guesses them from bytes, even for bytes the server refused.)
export function playableEnd(limit: number | null, played: number): number | null {
  return limit === null ? null : Math.max(limit, played);
}

// Whether a file stream that stalled at the download's edge should be loaded again: once the download is
// complete, or its edge lies well past the stall and further than when it was last loaded again (an estimate
// that runs ahead of the real edge must not make it reload over and over).
export function reloadForMore(limit: number | null, stalledAt: number, lastReloadFor: number | null): boolean {
  if (limit === null) return true;
  if (limit <= stalledAt + PLAYABLE_MARGIN_SECONDS) return false;
  return lastReloadFor === null || limit > lastReloadFor;
}

// A seek target kept within the playable part; `held` says the user asked for more than there is.
export function clampToPlayable(target: number, limit: number | null): { target: number; held: boolean } {
  if (limit === null || target <= limit) return { target, held: false };
  return { target: limit, held: true };
}

// The words shown when a seek or resume is held back at the edge of the download.
export function heldText(limit: number): string {
  return limit > 0
    ? `Only the first ${formatTime(limit)} has downloaded so far: the rest plays once it arrives.`
    : "Nothing of this video has downloaded yet: it plays once the start arrives.";
}
