// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "preact/test-utils";
import { heldText } from "../../playerState";
import { passTime, renderHook } from "../../testing/renderHook";
import { HELD_NOTE_MS, useHeldNote } from "./useHeldNote";

describe("useHeldNote", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("says where a seek was held for a while, and for the whole while again after another hold", () => {
    const { result } = renderHook(useHeldNote, undefined);
    expect(result.current[0]).toBeNull();
    act(() => result.current[1](42));
    expect(result.current[0]).toBe(heldText(42));
    passTime(HELD_NOTE_MS - 1000);
    act(() => result.current[1](42));
    passTime(HELD_NOTE_MS - 100);
    expect(result.current[0]).toBe(heldText(42));
    passTime(100);
    expect(result.current[0]).toBeNull();
  });
});
