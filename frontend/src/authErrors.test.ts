import { describe, expect, it } from "vitest";
import { ApiError } from "./api";
import { signInErrorText } from "./authErrors";

describe("sign-in errors in plain words", () => {
  it.each([
    ["a wrong code", new ApiError(401, "invalid code"), "verify", /^That code is not right.*\(invalid code\)\.$/],
    ["a wrong code answered 400", new ApiError(400, "cloud error 400"), "verify", /^That code is not right.*new code\.$/],
    ["too many tries", new ApiError(429, "slow down"), "verify", /^Too many tries.*\(slow down\)\.$/],
    ["too many code requests", new ApiError(429, "cloud error 429"), "start", /^Too many tries\. Wait a few minutes, then ask for a new code\.$/],
    ["no relay configured", new ApiError(503, "no cloud configured on this server"), "start", /OBREL_CLOUD_BASE/],
    ["the relay unreachable", new ApiError(502, "cloud unreachable: timeout"), "start", /cannot be reached.*timeout/],
    ["the server unreachable", new ApiError(0, "The server cannot be reached."), "verify", /^The server cannot be reached\.$/],
  ] as const)("%s", (_name, error, step, words) => {
    expect(signInErrorText(error, step)).toMatch(words);
  });
});
