import type { ComponentChildren } from "preact";
import { useRef } from "preact/hooks";
import { useModalKeyboard } from "./modal";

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
  useModalKeyboard(box, onCancel, cancel);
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
