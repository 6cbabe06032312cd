import { useEffect, useRef } from "preact/hooks";

// Where the keyboard starts on a screen, best first: the control the screen names with `data-autofocus`
// (Play/Pause in the player, Play or Resume on a details page), the first field of a form, the page's
// main heading, the page itself. Never the page body, where a keyboard or a remote would have to start
// over from the top.
export const AUTOFOCUS_ATTRIBUTE = "data-autofocus";

const CANDIDATES = [
  `main [${AUTOFOCUS_ATTRIBUTE}]:not([disabled])`,
  'main form input:not([disabled]):not([type="hidden"]), main form select:not([disabled]), main form textarea:not([disabled])',
  "main h1",
  "main",
];

export interface FocusTarget {
  element: HTMLElement;
  // 0 is the best kind of target; a later, better one replaces a worse one placed while a screen loads.
  rank: number;
}

const shown = (el: HTMLElement) => el.getClientRects().length > 0;

// `requested` names a control asked for by the screen left behind (a cancelled form's way back to the
// button that opened it); it comes before all the others.
export function screenFocusTarget(root: ParentNode, visible: (el: HTMLElement) => boolean = shown, requested?: string): FocusTarget | null {
  const candidates = requested ? [requested, ...CANDIDATES] : CANDIDATES;
  const offset = requested ? -1 : 0;
  for (let i = 0; i < candidates.length; i++) {
    const element = Array.from(root.querySelectorAll<HTMLElement>(candidates[i])).find(visible);
    if (element) return { element, rank: i + offset };
  }
  return null;
}

let requestedNext: string | undefined;

// Names the control the next screen should start on (a CSS selector), for one change of screen.
export function requestScreenFocus(selector: string): void {
  requestedNext = selector;
}

function place(target: FocusTarget): void {
  const el = target.element;
  // A heading or the page is focused only to start from: it is not a stop for Tab.
  if (el.tabIndex < 0 && !el.hasAttribute("tabindex")) el.setAttribute("tabindex", "-1");
  el.focus({ preventScroll: true });
}

const lost = () => !document.activeElement || document.activeElement === document.body;

// How long after a change of screen a target that shows up late (a details page still loading) may
// still take the focus from a worse one, as long as the user has not moved it.
const SETTLE_MS = 8000;

// Puts the focus on the screen's target after every change of screen (a page just loaded keeps the
// browser's own start, so the first Tab reaches the navigation), and again whenever the focused control
// leaves the page (a menu item chosen, a "Skip intro" that went away) and the focus fell to the body.
// A dialog keeps its own focus (useModalKeyboard).
export function useScreenFocus(screen: string): void {
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    let placed: FocusTarget | null = null;
    const requested = requestedNext;
    requestedNext = undefined;
    const settle = () => {
      if (document.querySelector('[aria-modal="true"]')) return;
      const moved = placed && document.activeElement !== placed.element && !lost();
      if (moved) return stop();
      const found = screenFocusTarget(document, shown, requested);
      if (!found || (placed && placed.element.isConnected && !lost() && found.rank >= placed.rank)) return;
      placed = found;
      place(found);
    };
    const observer = new MutationObserver(settle);
    const stop = () => {
      observer.disconnect();
      clearTimeout(deadline);
      removeEventListener("pointerdown", stop, true);
    };
    observer.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ["hidden", "disabled", AUTOFOCUS_ATTRIBUTE] });
    const deadline = setTimeout(stop, SETTLE_MS);
    addEventListener("pointerdown", stop, true);
    settle();
    return stop;
  }, [screen]);

  useEffect(() => {
    // The control that last had the focus: when it leaves the page and nothing took the focus from it,
    // the focus is put back on the screen's target.
    let last: Element | null = null;
    const onFocusIn = (e: FocusEvent) => (last = e.target as Element);
    const observer = new MutationObserver(() => {
      if (!last || last.isConnected || !lost() || document.querySelector('[aria-modal="true"]')) return;
      last = null;
      const found = screenFocusTarget(document);
      if (found) place(found);
    });
    document.addEventListener("focusin", onFocusIn);
    observer.observe(document.body, { childList: true, subtree: true });
    return () => {
      document.removeEventListener("focusin", onFocusIn);
      observer.disconnect();
    };
  }, []);
}
