import { describe, expect, it } from "vitest";
import type { SettingEntry } from "../../types";
import { changesOf, fieldErrors } from "./ServerSettingsForm";

const entry = (value: SettingEntry["value"], extra: Partial<SettingEntry> = {}): SettingEntry => ({
  value,
  source: "default",
  locked: false,
  secret: false,
  variable: "X",
  ...extra,
});

const settings: Record<string, SettingEntry> = {
  tmdb_api_key: entry(null, { secret: true, set: true, last4: "abcd" }),
  transmission_password: entry(null, { secret: true, set: true, last4: null }),
  tmdb_language: entry("en-US"),
  tmdb_base: entry("https://api.themoviedb.org/3"),
  rescan_minutes: entry(360),
  watch: entry(true),
  intro_seconds: entry(90, { locked: true, source: "environment" }),
  transcode_crf: entry(23),
};

describe("changesOf", () => {
  it("sends only what changed, in the server's types", () => {
    const draft = {
      tmdb_api_key: "",
      transmission_password: "",
      tmdb_language: "en-US",
      tmdb_base: "",
      rescan_minutes: "60",
      watch: false,
      intro_seconds: "5",
      transcode_crf: "twenty",
    };
    expect(changesOf(settings, draft, new Set(["transmission_password"]))).toEqual({
      // An emptied field goes back to its default, a cleared secret is forgotten.
      tmdb_base: null,
      transmission_password: null,
      rescan_minutes: 60,
      watch: false,
      // The server says what is wrong with a number the browser cannot read.
      transcode_crf: "twenty",
    });
  });

  it("sends a new secret trimmed and nothing for an untouched form", () => {
    const untouched = { tmdb_api_key: "", transmission_password: "", tmdb_language: "en-US", tmdb_base: "https://api.themoviedb.org/3", rescan_minutes: "360", watch: true, intro_seconds: "90", transcode_crf: "23" };
    expect(changesOf(settings, untouched, new Set())).toEqual({});
    expect(changesOf(settings, { ...untouched, tmdb_api_key: " new-key " }, new Set())).toEqual({ tmdb_api_key: "new-key" });
  });
});

describe("fieldErrors", () => {
  it("puts each of the server's messages next to the field it names", () => {
    expect(fieldErrors("rescan_minutes must be from 0 to 10080; tmdb_base must be an http:// or https:// address with a host; body is odd")).toEqual({
      rescan_minutes: "rescan_minutes must be from 0 to 10080",
      tmdb_base: "tmdb_base must be an http:// or https:// address with a host",
    });
  });
});
