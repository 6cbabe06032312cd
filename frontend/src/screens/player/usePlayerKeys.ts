import type { RefObject } from "preact";
import { useEffect, useRef } from "preact/hooks";

export interface PlayerKeyActions {
  togglePlay: () => void;
  // Seconds forward (negative: back).
  seekBy: (seconds: number) => void;
  volumeBy: (step: number) => void;
  toggleFullscreen: () => void;
  toggleMute: () => void;
  // Escape and Backspace: close what is open, else go back.
  back: () => void;
}

export const SEEK_STEP = 10;

// The player's keys: space (away from a button) or k plays and pauses, the arrows seek and set the volume, f and m switch full
// screen and sound. The seek bar keeps the player's own 10-second step (a range input would move by its
// step of 1 s); other inputs keep their keys, and a focused button keeps the arrows for moving the focus.
export function usePlayerKeys(video: RefObject<HTMLVideoElement>, actions: PlayerKeyActions): void {
  // The actions of the latest render, taken as it renders: a listener renewed only once effects run could meet a
  // quick second key with the actions of the render before (an Escape that closed a menu, then one meant to leave).
  const current = useRef(actions);
  current.current = actions;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const actions = current.current;
      const el = e.target as HTMLElement;
      const tag = el.tagName;
      const seekBar = el.getAttribute?.("aria-label") === "Seek";
      if ((tag === "INPUT" && !seekBar) || tag === "SELECT") return;
      // Space on a focused button presses that button (opening a menu, a step), as everywhere else.
      if ((e.key === " " && tag !== "BUTTON") || e.key === "k") {
        e.preventDefault();
        actions.togglePlay();
      } else if ((e.key === "ArrowRight" || e.key === "ArrowLeft") && tag !== "BUTTON") {
        e.preventDefault();
        actions.seekBy(e.key === "ArrowRight" ? SEEK_STEP : -SEEK_STEP);
      } else if ((e.key === "ArrowUp" || e.key === "ArrowDown") && tag !== "BUTTON" && video.current) {
        e.preventDefault();
        actions.volumeBy(e.key === "ArrowUp" ? 0.1 : -0.1);
      } else if (e.key === "f") actions.toggleFullscreen();
      else if (e.key === "m") actions.toggleMute();
      else if (e.key === "Escape" || e.key === "Backspace") actions.back();
    };
    addEventListener("keydown", onKey);
    return () => removeEventListener("keydown", onKey);
  }, [video]);
}
