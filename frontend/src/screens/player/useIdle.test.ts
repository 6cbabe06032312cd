// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "preact/test-utils";
import { passTime, renderHook } from "../../testing/renderHook";
import { IDLE_AFTER_MS, useIdle } from "./useIdle";

describe("useIdle", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("turns idle once nothing happened for a while, as long as it is active", () => {
    const { result } = renderHook(useIdle, true);
    passTime(IDLE_AFTER_MS - 1);
    expect(result.current).toBe(false);
    passTime(1);
    expect(result.current).toBe(true);
  });

  it.each(["pointermove", "keydown", "pointerdown"])("wakes on %s and waits the whole while again", (event) => {
    const wake = () => act(() => void dispatchEvent(new Event(event)));
    const { result } = renderHook(useIdle, true);
    // Before the first while is over: the while starts again from here.
    passTime(IDLE_AFTER_MS - 1000);
    wake();
    passTime(IDLE_AFTER_MS - 100);
    expect(result.current).toBe(false);
    passTime(100);
    expect(result.current).toBe(true);
    // Once idle: awake at once, and idle again after the whole while.
    wake();
    expect(result.current).toBe(false);
    passTime(IDLE_AFTER_MS - 100);
    expect(result.current).toBe(false);
    passTime(100);
    expect(result.current).toBe(true);
  });

  it("is never idle while inactive (paused, or a menu open), and wakes when it turns inactive", () => {
    const { result, rerender } = renderHook(useIdle, false);
    passTime(IDLE_AFTER_MS * 3);
    expect(result.current).toBe(false);
    rerender(true);
    passTime(IDLE_AFTER_MS);
    expect(result.current).toBe(true);
    rerender(false);
    expect(result.current).toBe(false);
    passTime(IDLE_AFTER_MS * 3);
    expect(result.current).toBe(false);
  });

  it("stops listening and timing when it goes", () => {
    const { result, unmount } = renderHook(useIdle, true);
    unmount();
    expect(vi.getTimerCount()).toBe(0);
    act(() => void dispatchEvent(new Event("keydown")));
    passTime(IDLE_AFTER_MS);
    expect(result.current).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
  });
});
