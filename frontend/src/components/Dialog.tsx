import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// A modal panel that keeps the keyboard inside: Tab and Shift+Tab go round its own controls, Escape closes
// it, and the focus goes back where it was once it closes. `initialFocus` names the control to start on.
export function Dialog({
  labelledBy,
  wide = false,
  initialFocus,
  onClose,
  children,
}: {
  labelledBy: string;
  wide?: boolean;
  initialFocus?: { current: HTMLElement | null };
  onClose: () => void;
  children: ComponentChildren;
}) {
  const box = useRef<HTMLDivElement>(null);
  const onCloseRef = useRef(onClose);
  onCloseRef.current = onClose;
  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    (initialFocus?.current ?? box.current?.querySelector<HTMLElement>(FOCUSABLE) ?? box.current)?.focus();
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
    // A click or script that puts the focus behind the panel brings it back in.
    const onFocus = (e: FocusEvent) => {
      if (box.current && e.target instanceof Node && !box.current.contains(e.target)) box.current.querySelector<HTMLElement>(FOCUSABLE)?.focus();
    };
    addEventListener("keydown", onKey);
    document.addEventListener("focusin", onFocus);
    return () => {
      removeEventListener("keydown", onKey);
      document.removeEventListener("focusin", onFocus);
      if (before && before.isConnected) before.focus();
    };
    // The first focus is chosen once, when the panel opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return (
    <div class="overlay" onClick={(e) => e.target === e.currentTarget && onCloseRef.current()}>
      <div class={wide ? "dialog wide" : "dialog"} role="dialog" aria-modal="true" aria-labelledby={labelledBy} ref={box} tabIndex={-1}>
        {children}
      </div>
    </div>
  );
}
