import { useCallback, useEffect, useState } from "preact/hooks";
import { NEXT_COUNTDOWN_SECONDS } from "../../playerState";

export interface Countdown {
  // Seconds left before the next episode plays; null while no countdown runs.
  seconds: number | null;
  start: () => void;
  cancel: () => void;
}

// The countdown to the next episode once one has ended: a second at a time, then `play` with the next
// episode's id. Nothing runs without a next episode, and a cancelled countdown plays nothing.
export function useNextEpisodeCountdown(nextId: number | undefined, play: (id: number) => void): Countdown {
  const [seconds, setSeconds] = useState<number | null>(null);
  useEffect(() => {
    if (seconds === null || nextId === undefined) return;
    if (seconds <= 0) {
      play(nextId);
      return;
    }
    const timer = setTimeout(() => setSeconds((s) => (s === null ? null : s - 1)), 1000);
    return () => clearTimeout(timer);
  }, [seconds, nextId, play]);
  const start = useCallback(() => setSeconds(NEXT_COUNTDOWN_SECONDS), []);
  const cancel = useCallback(() => setSeconds(null), []);
  return { seconds, start, cancel };
}
