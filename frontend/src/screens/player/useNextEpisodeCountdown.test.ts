// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "preact/test-utils";
import { NEXT_COUNTDOWN_SECONDS } from "../../playerState";
import { passTime, renderHook } from "../../testing/renderHook";
import { useNextEpisodeCountdown } from "./useNextEpisodeCountdown";

function countdown(nextId: number | undefined) {
  const played: number[] = [];
  const play = (id: number) => played.push(id);
  const hook = renderHook((next: number | undefined) => useNextEpisodeCountdown(next, play), nextId);
  return { ...hook, played };
}

describe("useNextEpisodeCountdown", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("waits until started, counts a second at a time, then plays the next episode once", () => {
    const { result, played } = countdown(42);
    passTime(60_000);
    expect(result.current.seconds).toBeNull();
    act(() => result.current.start());
    const shown = [result.current.seconds];
    for (let i = 0; i < NEXT_COUNTDOWN_SECONDS; i++) {
      expect(played).toEqual([]);
      passTime(1000);
      shown.push(result.current.seconds);
    }
    expect(shown).toEqual([10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0]);
    expect(played).toEqual([42]);
    passTime(10_000);
    expect(played).toEqual([42]);
  });

  it("plays nothing once cancelled", () => {
    const { result, played } = countdown(42);
    act(() => result.current.start());
    passTime(3000);
    expect(result.current.seconds).toBe(NEXT_COUNTDOWN_SECONDS - 3);
    act(() => result.current.cancel());
    expect(result.current.seconds).toBeNull();
    passTime(60_000);
    expect(played).toEqual([]);
  });

  it("starts again from the top after a cancel", () => {
    const { result, played } = countdown(42);
    act(() => result.current.start());
    passTime(8000);
    act(() => result.current.cancel());
    act(() => result.current.start());
    passTime(9000);
    expect(played).toEqual([]);
    passTime(1000);
    expect(played).toEqual([42]);
  });

  it("runs down nothing without a next episode", () => {
    const { result, played } = countdown(undefined);
    act(() => result.current.start());
    passTime(60_000);
    expect(played).toEqual([]);
    expect(vi.getTimerCount()).toBe(0);
  });
});
