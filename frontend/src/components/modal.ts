import type { RefObject } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";
import { FOCUSABLE } from "../spatial";

// Keeps the keyboard inside a modal box while it is open: Tab and Shift+Tab go round its own controls, Escape
// calls `onClose`, a focus that lands behind it (a click, a script) comes back in, and when it closes the focus
// goes back to what opened it, if that is still on the page (a deleted row's button is not). `start` names the
// control to begin on; otherwise the box's first one.
export function useModalKeyboard(box: RefObject<HTMLElement>, onClose: () => void, start?: { current: HTMLElement | null }) {
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  const startRef = useRef(start);
  // Before the box is painted: a key pressed as soon as it shows (Escape at once) already finds it listening.
  useLayoutEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    (startRef.current?.current ?? box.current?.querySelector<HTMLElement>(FOCUSABLE) ?? box.current)?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.preventDefault();
        onCloseRef.current();
        return;
      }
      if (e.key !== "Tab" || !box.current) return;
      const items = Array.from(box.current.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => el.getClientRects().length > 0);
      if (items.length === 0) return;
      const first = items[0];
      const last = items[items.length - 1];
      const inside = box.current.contains(document.activeElement);
      if (e.shiftKey && (!inside || document.activeElement === first)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (!inside || document.activeElement === last)) {
        e.preventDefault();
        first.focus();
      }
    };
    const onFocus = (e: FocusEvent) => {
      if (box.current && e.target instanceof Node && !box.current.contains(e.target)) box.current.querySelector<HTMLElement>(FOCUSABLE)?.focus();
    };
    addEventListener("keydown", onKey);
    document.addEventListener("focusin", onFocus);
    return () => {
      removeEventListener("keydown", onKey);
      document.removeEventListener("focusin", onFocus);
      if (opener?.isConnected) opener.focus();
    };
  }, [box]);
}
