// The pure decisions of the player, kept apart from the video element so they can be tested.
import type { IntroMarker, Playback } from "./types";
import { hlsUrl } from "./urls";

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

export const NEXT_COUNTDOWN_SECONDS = 10;

export type PlayError = "transcode-unavailable" | "gone" | "denied" | "failed";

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
};
