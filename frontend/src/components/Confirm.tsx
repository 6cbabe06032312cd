import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { FOCUSABLE } from "../spatial";

// A modal question with one dangerous answer. Escape and the cancel button leave it; the focus starts on
// cancel so that Enter never deletes by accident, Tab and Shift+Tab go round inside it while it is open,
// and the focus goes back to what opened it when it closes.
export function Confirm({
  title,
  children,
  confirmLabel,
  busy,
  onConfirm,
  onCancel,
}: {
  title: string;
  children: ComponentChildren;
  confirmLabel: string;
  busy?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  const cancel = useRef<HTMLButtonElement>(null);
  const onCancelRef = useRef(onCancel);
  onCancelRef.current = onCancel;
  useEffect(() => {
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    cancel.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        onCancelRef.current();
        return;
      }
      if (e.key !== "Tab" || !box.current) return;
      const inside = Array.from(box.current.querySelectorAll<HTMLElement>(FOCUSABLE)).filter((el) => el.getClientRects().length > 0);
      if (inside.length === 0) return;
      const first = inside[0];
      const last = inside[inside.length - 1];
      const at = document.activeElement;
      const away = !(at instanceof Node) || !box.current.contains(at);
      if (e.shiftKey && (away || at === first)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (away || at === last)) {
        e.preventDefault();
        first.focus();
      }
    };
    addEventListener("keydown", onKey);
    return () => {
      removeEventListener("keydown", onKey);
      // Back where the user was; an opener that went with the answer (a deleted row's button) cannot be.
      if (opener?.isConnected) opener.focus();
    };
  }, []);
  return (
    <div class="overlay" role="dialog" aria-modal="true" aria-labelledby="confirm-title">
      <div class="dialog" ref={box}>
        <h2 id="confirm-title">{title}</h2>
        {children}
        <div class="actions">
          <button type="button" ref={cancel} onClick={onCancel}>
            Cancel
          </button>
          <button type="button" class="danger" disabled={busy} onClick={onConfirm}>
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}
