import { useCallback, useEffect, useState } from "preact/hooks";
import { heldText } from "../../playerState";

export const HELD_NOTE_MS = 6000;

// Why a seek stopped short of where it was asked to go (the edge of a download): shown for a while, and
// for a while again after each new hold.
export function useHeldNote(): [string | null, (heldAt: number) => void] {
  const [held, setHeld] = useState<{ text: string; at: number } | null>(null);
  useEffect(() => {
    if (!held) return;
    const timer = setTimeout(() => setHeld(null), HELD_NOTE_MS);
    return () => clearTimeout(timer);
  }, [held]);
  const hold = useCallback((heldAt: number) => setHeld({ text: heldText(heldAt), at: Date.now() }), []);
  return [held?.text ?? null, hold];
}
