import type { ComponentChildren } from "preact";
import { useRef } from "preact/hooks";
import { useModalKeyboard } from "./modal";

// A modal panel that keeps the keyboard inside (see useModalKeyboard); a click beside it closes it.
// `initialFocus` names the control to start on.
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
  useModalKeyboard(box, onClose, initialFocus);
  return (
    <div class="overlay" onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div class={wide ? "dialog wide" : "dialog"} role="dialog" aria-modal="true" aria-labelledby={labelledBy} ref={box} tabIndex={-1}>
        {children}
      </div>
    </div>
  );
}
