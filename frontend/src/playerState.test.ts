import { describe, expect, it } from "vitest";
import {
  canSwitchAudio,
  clampToPlayable,
  errorFromStatus,
  heldText,
  hlsAt,
  hlsSessionPath,
  inIntro,
  initialStream,
  localTime,
  offerSkipIntro,
  playableEnd,
  playableSeconds,
  reloadForMore,
  seekPlan,
} from "./playerState";
import type { Playback } from "./types";

function playback(over: Partial<Playback> = {}): Playback {
  return {
    mode: "direct",
    reason: "browser-compatible",
    container: "mp4",
    direct_url: "/api/stream/5",
    hls_url: "/api/hls/5/a0/o0/index.m3u8",
    hls_base: "/api/hls/5",
    audio_tracks: [
      { index: 0, lang: "en", label: "English", channels: 2, default: true },
      { index: 1, lang: "fr", label: "Français", channels: 6, default: false },
    ],
    subtitle_tracks: [],
    subtitles_url: "/api/subtitles/5",
    intro: null,
    duration: 1200,
    next_episode: null,
    ...over,
  };
}

describe("the first stream", () => {
  it("plays a browser-friendly file directly from the resume point", () => {
    expect(initialStream(playback(), 300)).toEqual({ kind: "direct", url: "/api/stream/5", offset: 0, audioIndex: 0 });
  });

  it("starts a transcode at the resume point, whole seconds", () => {
    expect(initialStream(playback({ mode: "hls" }), 300.7)).toEqual({ kind: "hls", url: "/api/hls/5/a0/o300/index.m3u8", offset: 300, audioIndex: 0 });
  });

  it("takes the default audio track", () => {
    const pb = playback({ mode: "hls" });
    pb.audio_tracks = [
      { ...pb.audio_tracks[0], default: false },
      { ...pb.audio_tracks[1], default: true },
    ];
    expect(initialStream(pb, 0).url).toBe("/api/hls/5/a1/o0/index.m3u8");
  });

  it("goes through the transcode for another audio track of a direct file", () => {
    expect(initialStream(playback(), 42, 1)).toMatchObject({ kind: "hls", url: "/api/hls/5/a1/o42/index.m3u8", offset: 42 });
  });

  it("plays a media server's own address when there is no stem", () => {
    const pb = playback({ direct_url: "http://127.0.0.1:8096/Videos/x/stream", hls_url: null, hls_base: undefined, audio_tracks: [] });
    expect(initialStream(pb, 0)).toMatchObject({ kind: "direct", url: "http://127.0.0.1:8096/Videos/x/stream" });
    expect(hlsAt(pb, 1, 100)).toMatchObject({ kind: "direct", offset: 0 });
    expect(canSwitchAudio(pb)).toBe(false);
  });

  it("offers an audio menu only with two tracks and a stem", () => {
    expect(canSwitchAudio(playback())).toBe(true);
    expect(canSwitchAudio(playback({ audio_tracks: playback().audio_tracks.slice(0, 1) }))).toBe(false);
  });
});

describe("seeking", () => {
  const direct = { kind: "direct" as const, url: "", offset: 0, audioIndex: 0 };
  const hls = { kind: "hls" as const, url: "", offset: 600, audioIndex: 0 };
  it.each([
    ["a direct file anywhere", direct, 900, 0, { restart: false, local: 900 }],
    ["a transcode inside the produced part", hls, 650, 80, { restart: false, local: 50 }],
    ["a transcode before its start", hls, 500, 80, { restart: true, local: 0 }],
    ["a transcode past what is produced", hls, 700, 80, { restart: true, local: 0 }],
  ])("%s", (_name, stream, target, seekableEnd, plan) => {
    expect(seekPlan(stream, target, seekableEnd)).toEqual(plan);
  });
});

describe("intro and errors", () => {
  const intro = { start: 10, end: 70, source: "chapter" };
  it.each([
    [null, 20, false],
    [intro, 9.9, false],
    [intro, 10, true],
    [intro, 69.4, true],
    [intro, 69.6, false],
    [{ start: 0, end: 0, source: "heuristic" }, 0, false],
  ])("intro %j at %s: %s", (marker, position, shown) => {
    expect(inIntro(marker, position)).toBe(shown);
  });

  const chapter = { start: 0, end: 60, source: "chapter" };
  const assumed = { start: 0, end: 90, source: "heuristic" };
  it.each([
    ["a chapter's intro", chapter, 30, 1500, false, true],
    ["a chapter's intro even in a short item", chapter, 30, 100, false, true],
    ["the assumed intro of a long episode", assumed, 30, 2400, false, true],
    ["the assumed intro that would cover most of a short clip", assumed, 30, 120, false, false],
    ["the assumed intro of an item of unknown length", assumed, 30, 0, false, false],
    ["any intro while the next-episode card is up", chapter, 30, 1500, true, false],
    ["after the intro", chapter, 61, 1500, false, false],
    ["a chapter's intro that ends past a clip's end", chapter, 30, 45, false, false],
    ["a chapter's intro that ends at the item's end", chapter, 30, 60, false, false],
    ["a chapter's intro of an item of unknown length", chapter, 30, 0, false, true],
  ])("skip intro: %s", (_name, marker, position, duration, nextCard, shown) => {
    expect(offerSkipIntro(marker, position, duration, nextCard)).toBe(shown);
  });

  it.each([
    [503, "transcode-unavailable"],
    [404, "gone"],
    [401, "denied"],
    [500, "failed"],
    [0, "failed"],
  ])("status %i means %s", (status, kind) => {
    expect(errorFromStatus(status)).toBe(kind);
  });
});

describe("sessions and clocks", () => {
  it.each([
    ["/api/hls/7/a1/o600/index.m3u8", "/api/hls/7/a1/o600"],
    ["/api/hls/7/a0/o0/index.m3u8?token=x%2F", "/api/hls/7/a0/o0"],
    ["/api/stream/7", null],
    ["http://jellyfin.local/Videos/1/master.m3u8", null],
  ])("the session of %s is %s", (url, path) => {
    expect(hlsSessionPath(url)).toBe(path);
  });

  it.each([
    ["a copy that starts at the keyframe before the asked second", 600.4, 597.52, 2.88],
    ["a stream that starts where asked", 600.4, 600, 0.4],
    ["a target before the stream's start", 10, 12, 0],
  ])("%s", (_name, target, start, local) => {
    expect(localTime(target, start)).toBeCloseTo(local, 6);
  });
});

describe("the playable part of a download", () => {
  const map = (streamable: number, complete = false) => ({ size: 1000, streamable_bytes: streamable, complete });

  it.each([
    ["a complete file", map(1000, true), 600, null],
    ["no piece map (not downloading, or the daemon is gone)", null, 600, null],
    ["an unknown duration", map(500), 0, null],
    ["an empty file", { size: 0, streamable_bytes: 0, complete: false }, 600, null],
    // Half of 600 s is 300 s, less 3 % of it (9 s).
    ["half of a long film", map(500), 600, 291],
    // A tenth of 60 s is 6 s, less the 3-second floor of the margin.
    ["a tenth of a short clip", map(100), 60, 3],
    ["less than the margin", map(10), 60, 0],
    ["nothing yet", map(0), 600, 0],
    ["more bytes than the size claims", map(2000), 100, 97],
  ])("%s", (_name, m, duration, expected) => {
    const got = playableSeconds(m, duration as number);
    if (expected === null) expect(got).toBeNull();
    else expect(got).toBeCloseTo(expected as number, 6);
  });

  it("counts what has already played as playable", () => {
    expect(playableEnd(null, 50)).toBeNull();
    expect(playableEnd(20, 35)).toBe(35);
    expect(playableEnd(40, 35)).toBe(40);
  });

  it.each([
    [100, null, 100, false],
    [100, 120, 100, false],
    [120, 120, 120, false],
    [300, 120, 120, true],
    [5, 0, 0, true],
  ])("seeking to %s with %s playable lands at %s (held: %s)", (target, limit, at, held) => {
    expect(clampToPlayable(target, limit)).toEqual({ target: at, held });
  });

  it.each([
    ["the download completed", null, 30, 28, true],
    ["the edge moved well past the stall", 40, 30, null, true],
    ["the edge is just past the stall", 32, 30, null, false],
    ["the edge has not moved since the last reload", 40, 30, 40, false],
    ["the edge moved on since the last reload", 45, 30, 40, true],
  ])("loads a stalled download again when %s", (_name, limit, at, last, expected) => {
    expect(reloadForMore(limit as number | null, at as number, last as number | null)).toBe(expected);
  });

  it("says how far the download reaches", () => {
    expect(heldText(754)).toBe("Only the first 12:34 has downloaded so far: the rest plays once it arrives.");
    expect(heldText(0)).toBe("Nothing of this video has downloaded yet: it plays once the start arrives.");
  });
});
