import { describe, expect, it } from "vitest";
import { displayTitle, displayYear, episodeCode, episodeTitle, formatTime, hlsUrl, imageUrl, progressFraction, showKey, showPosterUrl, subtitleUrl, thumbUrl, frameUrl } from "./urls";
import type { ServerConfig } from "./types";

const config: ServerConfig = {
  tmdb_enabled: true,
  transcode_available: true,
  image_base: "https://image.tmdb.org/t/p/",
  poster_size: "w500",
  backdrop_size: "w1280",
  profile_size: "w185",
};

describe("imageUrl", () => {
  it.each([
    ["poster", "/abc.jpg", "https://image.tmdb.org/t/p/w500/abc.jpg"],
    ["backdrop", "/abc.jpg", "https://image.tmdb.org/t/p/w1280/abc.jpg"],
    ["profile", "xyz.png", "https://image.tmdb.org/t/p/w185/xyz.png"],
  ] as const)("builds a %s address from the configured base and size", (kind, path, expected) => {
    expect(imageUrl(config, path, kind)).toBe(expected);
  });

  it("keeps full addresses of media-server posters and gives none without a path or a config", () => {
    expect(imageUrl(config, "http://127.0.0.1:8096/Items/1/Images/Primary", "poster")).toBe("http://127.0.0.1:8096/Items/1/Images/Primary");
    expect(imageUrl(config, null, "poster")).toBeNull();
    expect(imageUrl(config, "", "poster")).toBeNull();
    expect(imageUrl(null, "/abc.jpg", "poster")).toBeNull();
  });
});

describe("names", () => {
  it("shows the TMDB title, else the parsed one", () => {
    expect(displayTitle({ title: "Alien", parsed_title: "alien 1979" })).toBe("Alien");
    expect(displayTitle({ title: null, parsed_title: "alien 1979" })).toBe("alien 1979");
  });

  it.each([
    ["an unmatched file", { year: 2020, matched: false, release_date: null }, 2020],
    ["a match with its release date", { year: 2020, matched: true, release_date: "2008-05-30" }, 2008],
    ["a match without a release date", { year: 2020, matched: true, release_date: null }, 2020],
    ["a release date TMDB left odd", { year: null, matched: true, release_date: "unknown" }, null],
    ["an unmatched file that carries an old date", { year: null, matched: false, release_date: "1999-01-01" }, null],
  ])("shows the year of %s", (_name, item, year) => {
    expect(displayYear(item)).toBe(year);
    expect(displayTitle({ title: "  ", parsed_title: "alien 1979" })).toBe("alien 1979");
  });

  it("names an episode by its own title, else by its number", () => {
    expect(episodeTitle({ title: "Winter Is Coming", episode: 1 })).toBe("Winter Is Coming");
    expect(episodeTitle({ title: null, episode: 4 })).toBe("Episode 4");
    expect(episodeTitle({ title: "", episode: null })).toBe("Episode");
  });

  it.each([
    [{ show_tmdb_id: 1399, title: "Game of Thrones" }, "1399"],
    [{ show_tmdb_id: 0, title: "Zero" }, "0"],
    [{ show_tmdb_id: null, title: "Home Videos" }, "name:Home Videos"],
  ])("keys a show %j as %s", (show, key) => {
    expect(showKey(show)).toBe(key);
  });

  it.each([
    [1, 2, "S01E02"],
    [0, 5, "S00E05"],
    [3, null, "S03"],
    [null, null, ""],
    [null, 7, "S00E07"],
  ])("writes season %s episode %s as %j", (s, e, code) => {
    expect(episodeCode(s, e)).toBe(code);
  });

  it.each([
    [0, "0:00"],
    [65.9, "1:05"],
    [3600 + 62, "1:01:02"],
    [NaN, "0:00"],
    [-3, "0:00"],
  ])("formats %s seconds as %s", (s, text) => {
    expect(formatTime(s)).toBe(text);
  });

  it("gives the watched fraction, zero without a duration", () => {
    expect(progressFraction({ position_seconds: 30, duration_seconds: 120 })).toBe(0.25);
    expect(progressFraction({ position_seconds: 30, duration_seconds: 0 })).toBe(0);
    expect(progressFraction({ position_seconds: 300, duration_seconds: 120 })).toBe(1);
  });
});

describe("media addresses", () => {
  it.each([
    ["/api/hls/7", 0, 0, "/api/hls/7/a0/o0/index.m3u8"],
    ["/api/hls/7/", 2, 600.9, "/api/hls/7/a2/o600/index.m3u8"],
    ["/api/hls/7", 1, -4, "/api/hls/7/a1/o0/index.m3u8"],
  ])("HLS stem %s, audio %i, offset %s", (base, audio, offset, url) => {
    expect(hlsUrl(base, audio, offset)).toBe(url);
  });

  it.each([
    ["ext:Movie.en.srt", 0, "/api/subtitles/4/track.vtt?id=ext%3AMovie.en.srt"],
    ["emb:1", 600, "/api/subtitles/4/track.vtt?id=emb%3A1&offset=600"],
    ["emb:0", -1, "/api/subtitles/4/track.vtt?id=emb%3A0"],
  ])("subtitle %s at offset %s", (id, offset, url) => {
    expect(subtitleUrl("/api/subtitles/4", id, offset)).toBe(url);
  });

  it.each([
    [0, 0],
    [12.4, 10],
    [13, 15],
    [-3, 0],
  ])("asks for the thumbnail at %s s as t=%s", (t, bucket) => {
    expect(thumbUrl(9, t)).toBe(`/api/thumb/9?t=${bucket}&w=280`);
  });

  it.each([
    [8.5, 10, 5],
    [9.9, 10, 5],
    [8.5, 10.5, 10],
    [3, 4, 0],
    [13, 60, 15],
    [13, null, 15],
  ])("keeps the thumbnail at %s s of an item of %s s inside it: t=%s", (t, duration, bucket) => {
    expect(thumbUrl(9, t, 280, duration)).toBe(`/api/thumb/9?t=${bucket}&w=280`);
  });

  it.each([
    [{ show_tmdb_id: 1399, title: "Game of Thrones" }, 480, "/api/library/shows/1399/poster?w=480"],
    [{ show_tmdb_id: null, title: "20/20 & Co?" }, 320, "/api/library/shows/name%3A20%2F20%20%26%20Co%3F/poster?w=320"],
  ])("asks for the own poster of %j", (show, width, url) => {
    expect(showPosterUrl(show, width)).toBe(url);
  });
});

describe("frames for items without artwork", () => {
  it.each([
    ["a played film", { id: 3, duration_seconds: 5400, runtime: null }, "/api/thumb/3?t=540&w=320"],
    ["a matched film not played yet", { id: 3, duration_seconds: 0, runtime: 100 }, "/api/thumb/3?t=600&w=320"],
    ["a short clip", { id: 4, duration_seconds: 60, runtime: null }, "/api/thumb/4?t=5&w=320"],
    ["an item of unknown length", { id: 5, duration_seconds: 0, runtime: null }, "/api/thumb/5?t=30&w=320"],
  ])("%s", (_name, item, url) => {
    expect(frameUrl(item)).toBe(url);
  });
});
