import { describe, expect, it } from "vitest";
import { formatBytes, formatEta, formatSpeed } from "./format";

describe("formats", () => {
  it.each([
    [0, "0 B"],
    [999, "999 B"],
    [1500, "1.5 KB"],
    [734_003_200, "734 MB"],
    [4_700_000_000, "4.7 GB"],
  ])("%i bytes read %s", (n, text) => expect(formatBytes(n)).toBe(text));

  it.each([
    [-1, "—"],
    [-2, "—"],
    [42, "42 s"],
    [600, "10 min"],
    [3 * 3600 + 20 * 60, "3 h 20 min"],
    [5 * 86400, "5 days"],
  ])("an eta of %i reads %s", (s, text) => expect(formatEta(s)).toBe(text));

  it("shows no speed as a dash", () => {
    expect(formatSpeed(0)).toBe("—");
    expect(formatSpeed(2_500_000)).toBe("2.5 MB/s");
  });
});
