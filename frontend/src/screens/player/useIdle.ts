import { useEffect, useState } from "preact/hooks";

export const IDLE_AFTER_MS = 3000;

const WAKING_EVENTS = ["pointermove", "keydown", "pointerdown"] as const;

// True once nothing has moved the pointer or pressed a key for a while, as long as `active` holds (the
// player plays and no menu is open): the controls fade then. Any movement or key wakes them, and so does
// the end of `active`.
export function useIdle(active: boolean, after = IDLE_AFTER_MS): boolean {
  const [idle, setIdle] = useState(false);
  useEffect(() => {
    if (!active) {
      setIdle(false);
      return;
    }
    let timer = setTimeout(() => setIdle(true), after);
    const wake = () => {
      setIdle(false);
      clearTimeout(timer);
      timer = setTimeout(() => setIdle(true), after);
    };
    for (const name of WAKING_EVENTS) addEventListener(name, wake);
    return () => {
      clearTimeout(timer);
      for (const name of WAKING_EVENTS) removeEventListener(name, wake);
    };
  }, [active, after]);
  return idle;
}
