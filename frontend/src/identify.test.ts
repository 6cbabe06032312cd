import { describe, expect, it } from "vitest";
import { ApiError } from "./api";
import { cleanYear, identifyError, lookupsOff, noMatchesText } from "./identify";

describe("identify wording", () => {
  it("tells how to turn lookups on when the server has them off, and passes other reasons on", () => {
    const off = new ApiError(503, "metadata lookups are off: set TMDB_API_KEY or sign the server in to the account relay");
    expect(lookupsOff(off)).toBe(true);
    expect(identifyError(off)).toMatch(/TMDB_API_KEY/);
    expect(identifyError(off)).toMatch(/Settings → Account/);
    expect(lookupsOff(new ApiError(502, "TMDB did not answer"))).toBe(false);
    expect(identifyError(new ApiError(502, "TMDB did not answer"))).toBe("TMDB did not answer");
    expect(identifyError(new ApiError(404, "TMDB entry not found"))).toBe("TMDB entry not found");
  });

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
