// Arrow-key focus movement for remotes and keyboards: the arrows move the focus to the nearest
// focusable element in that direction, so rows of posters can be walked without a pointer.
export const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

export type Direction = "left" | "right" | "up" | "down";

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

// The candidate nearest to `from` in the direction, weighing sideways distance more than forward
// distance, so that "down" picks the card under the current one rather than the first of the next row.
export function pickNearest<T>(from: Box, candidates: [T, Box][], dir: Direction): T | null {
  const cx = (b: Box) => (b.left + b.right) / 2;
  const cy = (b: Box) => (b.top + b.bottom) / 2;
  let best: T | null = null;
  let bestScore = Infinity;
  for (const [item, b] of candidates) {
    let forward: number;
    let side: number;
    if (dir === "right") [forward, side] = [b.left - from.right + 1, Math.abs(cy(b) - cy(from))];
    else if (dir === "left") [forward, side] = [from.left - b.right + 1, Math.abs(cy(b) - cy(from))];
    else if (dir === "down") [forward, side] = [b.top - from.bottom + 1, Math.abs(cx(b) - cx(from))];
    else [forward, side] = [from.top - b.bottom + 1, Math.abs(cx(b) - cx(from))];
    if (forward <= 0) continue;
    const score = forward + side * 2;
    if (score < bestScore) [best, bestScore] = [item, score];
  }
  return best;
}

const KEYS: Record<string, Direction> = { ArrowLeft: "left", ArrowRight: "right", ArrowUp: "up", ArrowDown: "down" };

export function installSpatialNavigation(enabled: () => boolean): () => void {
  const onKey = (e: KeyboardEvent) => {
    const dir = KEYS[e.key];
    if (!dir || e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey || !enabled()) return;
    const active = document.activeElement as HTMLElement | null;
    // Text fields and lists keep their own arrow keys (the caret, the options).
    if (active && (active.tagName === "SELECT" || (active.tagName === "INPUT" && (dir === "left" || dir === "right")))) return;
    const candidates: [HTMLElement, Box][] = [];
    // An open modal panel keeps the arrows inside it, as it keeps Tab.
    const modals = document.querySelectorAll<HTMLElement>('[aria-modal="true"]');
    const scope: ParentNode = modals.length ? modals[modals.length - 1] : document;
    for (const el of Array.from(scope.querySelectorAll<HTMLElement>(FOCUSABLE))) {
      if (el === active) continue;
      const r = el.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      candidates.push([el, r]);
    }
    if (!active || active === document.body) {
      candidates[0]?.[0].focus();
      e.preventDefault();
      return;
    }
    const next = pickNearest(active.getBoundingClientRect(), candidates, dir);
    if (next) {
      e.preventDefault();
      next.focus();
      next.scrollIntoView({ block: "nearest", inline: "nearest" });
    }
  };
  addEventListener("keydown", onKey);
  return () => removeEventListener("keydown", onKey);
}
