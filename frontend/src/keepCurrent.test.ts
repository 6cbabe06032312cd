import { describe, expect, it } from "vitest";
import { keepCurrent, parseServerTime, untilText } from "./keepCurrent";

const MIN = 60_000;

describe("how a source keeps current", () => {
  it.each([
    [-5 * MIN, "in under a minute"],
    [20_000, "in under a minute"],
    [40 * MIN, "in 40 min"],
    [59 * MIN + 40_000, "in 1 h"],
    [60 * MIN, "in 1 h"],
    [90 * MIN, "in 1 h 30 min"],
    [5 * 60 * MIN + 10 * MIN, "in 5 h"],
    [23 * 60 * MIN + 40 * MIN, "in 24 h"],
  ])("a scan %i ms away is %s", (ms, text) => expect(untilText(ms)).toBe(text));

  it("reads the server's zone-less times as UTC", () => {
    expect(parseServerTime("2026-12-17T10:00:00").toISOString()).toBe("2026-12-17T10:00:00.000Z");
    expect(parseServerTime("2026-12-17T10:00:00.250000").toISOString()).toBe("2026-12-17T10:00:00.250Z");
    expect(parseServerTime("2026-12-17T10:00:00+01:00").toISOString()).toBe("2026-12-17T09:00:00.000Z");
  });

  const now = new Date("2026-12-17T10:00:00Z");
  it.each([
    ["a watched folder", { watching: true, watch_error: null, next_scan_at: null }, "watching", "Watching", null],
    ["a share on the schedule", { watching: false, watch_error: null, next_scan_at: "2026-12-17T15:00:00" }, "scheduled", "Next scan in 5 h", null],
    ["an overdue scan", { watching: false, watch_error: null, next_scan_at: "2026-12-17T09:00:00" }, "scheduled", "Next scan in under a minute", null],
    [
      "a folder beyond the watch limit",
      { watching: false, watch_error: "the limit of 3 watched folders is reached", next_scan_at: "2026-12-17T10:30:00" },
      "scheduled",
      "Next scan in 30 min",
      "Cannot watch this folder: the limit of 3 watched folders is reached. It is rescanned on a schedule instead.",
    ],
    [
      "an unwatchable folder with scheduled scans off",
      { watching: false, watch_error: "cannot read '/x': Permission denied", next_scan_at: null },
      "manual",
      "No scheduled scans: rescan by hand",
      "Cannot watch this folder: cannot read '/x': Permission denied.",
    ],
    ["a time the server wrote wrongly", { watching: false, watch_error: null, next_scan_at: "soon" }, "manual", "No scheduled scans: rescan by hand", null],
  ])("%s", (_name, status, mode, text, problem) => {
    const out = keepCurrent(status, now);
    expect([out.mode, out.text, out.problem]).toEqual([mode, text, problem]);
  });

  it("names the day and time of a scan more than a day away", () => {
    const out = keepCurrent({ watching: false, watch_error: null, next_scan_at: "2026-12-19T15:30:00" }, now, "en-GB");
    expect(out.at?.toISOString()).toBe("2026-12-19T15:30:00.000Z");
    expect(out.text).toMatch(/^Next scan on Sat,? 19 Dec/);
  });
});
