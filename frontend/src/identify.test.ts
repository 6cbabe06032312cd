import { describe, expect, it } from "vitest";
import { ApiError } from "./api";
import { cleanYear, lookupsOff, mediaServerOf, noMatchesText } from "./identify";
import type { Source, SourceKinds } from "./types";

describe("identify wording", () => {
  it.each([
    [new ApiError(503, "metadata lookups are off: set TMDB_API_KEY or sign the server in to the account relay"), true],
    [new ApiError(502, "TMDB did not answer"), false],
    [new ApiError(404, "TMDB entry not found"), false],
    [new ApiError(0, "The server cannot be reached."), false],
    [new Error("503"), false],
  ])("tells lookups that are off (%s) from other failures", (e, off) => expect(lookupsOff(e)).toBe(off));

  it.each([
    ["Big Buck Test", "", "No matches on TMDB for “Big Buck Test”."],
    [" Big Buck Test ", "2020", "No matches on TMDB for “Big Buck Test” in 2020."],
  ])("says nothing matched %s %s", (q, year, text) => expect(noMatchesText(q, year)).toBe(text));

  it.each([
    ["", ""],
    ["  ", ""],
    ["2020", "2020"],
    [" 1999 ", "1999"],
    ["99", null],
    ["20x0", null],
    ["20201", null],
  ])("the year field %j is sent as %j", (text, sent) => expect(cleanYear(text)).toBe(sent));
});

describe("where an item comes from", () => {
  const kinds: SourceKinds = {
    file_kinds: [{ id: "local", name: "Local folder", fields: ["path"] }],
    library_kinds: [{ id: "jellyfin", name: "Jellyfin", fields: ["url", "token"] }],
    cloud_drives: [],
  };
  const sources = [
    { id: 1, kind: "local" },
    { id: 2, kind: "jellyfin" },
  ] as Source[];
  it.each([
    [1, null],
    [2, "Jellyfin"],
    // A source deleted meanwhile: nothing known, so the file-source actions stay offered.
    [3, null],
  ])("source %i is a media server: %s", (id, name) => expect(mediaServerOf(id, sources, kinds)).toBe(name));
});
