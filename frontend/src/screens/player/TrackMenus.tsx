import type { ComponentChildren } from "preact";
import { useEffect, useRef } from "preact/hooks";
import { PLAYBACK_RATES } from "../../playerState";
import type { AudioTrack, SubtitleTrack } from "../../types";
import { menuKey } from "./menuKeys";

// The one menu of the control bar that is open, if any.
export type PlayerMenu = "audio" | "subs" | "speed" | null;

export const SUBTITLES_OFF = "";

interface MenuProps {
  open: boolean;
  // Opens the menu, or closes it when it is open.
  onToggle: () => void;
}

interface Choice {
  key: string | number;
  label: ComponentChildren;
  checked: boolean;
  pick: () => void;
}

// A button that opens a list of choices, one of them checked. Opening puts the focus on the checked
// choice; the arrows, Home and End move between choices; a choice or Escape closes the list and gives the
// focus back to the button; Tab moves on and closes it. The keys pressed inside stay inside, so Escape or
// Space there never reaches the player (which would leave the film or pause it).
function ChoiceMenu({
  open,
  onToggle,
  label,
  buttonLabel = label,
  buttonClass,
  testId,
  choices,
  children,
}: MenuProps & { label: string; buttonLabel?: string; buttonClass?: string; testId: string; choices: Choice[]; children: ComponentChildren }) {
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const items = () => Array.from(list.current?.querySelectorAll<HTMLElement>('[role="menuitemradio"]') ?? []);

  useEffect(() => {
    if (!open) return;
    const all = items();
    (all.find((el) => el.getAttribute("aria-checked") === "true") ?? all[0])?.focus();
  }, [open]);

  const closeToButton = () => {
    button.current?.focus();
    if (open) onToggle();
  };

  const onKeyDown = (e: KeyboardEvent) => {
    e.stopPropagation();
    const all = items();
    const move = menuKey(e.key, all.indexOf(document.activeElement as HTMLElement), all.length);
    if (move === null) return;
    e.preventDefault();
    if (move === "close") closeToButton();
    else all[move.focus]?.focus();
  };

  const onFocusOut = (e: FocusEvent) => {
    const to = e.relatedTarget as Node | null;
    if (open && to && !(e.currentTarget as HTMLElement).contains(to)) onToggle();
  };

  return (
    <div class="menu-wrap" onFocusOut={onFocusOut}>
      <button ref={button} class={buttonClass} aria-label={buttonLabel} aria-haspopup="menu" aria-expanded={open} onClick={onToggle}>
        {children}
      </button>
      {open && (
        <ul class="menu" role="menu" aria-label={label} data-testid={testId} ref={list} onKeyDown={onKeyDown}>
          {choices.map((c) => (
            <li key={c.key} role="none">
              <button
                role="menuitemradio"
                aria-checked={c.checked}
                tabIndex={-1}
                onClick={() => {
                  button.current?.focus();
                  c.pick();
                }}
              >
                {c.label}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

export function SpeedMenu({ open, onToggle, rate, onRate }: MenuProps & { rate: number; onRate: (rate: number) => void }) {
  const choices = PLAYBACK_RATES.map((r) => ({ key: r, label: r === 1 ? "Normal" : `${r}×`, checked: rate === r, pick: () => onRate(r) }));
  return (
    // The button's name holds what it shows (the speed), so a voice command naming it finds it.
    <ChoiceMenu open={open} onToggle={onToggle} label="Playback speed" buttonLabel={`Playback speed ${rate}×`} buttonClass="rate" testId="speed-menu" choices={choices}>
      {rate}×
    </ChoiceMenu>
  );
}

export function AudioMenu({ open, onToggle, tracks, current, onPick }: MenuProps & { tracks: AudioTrack[]; current: number | undefined; onPick: (index: number) => void }) {
  const choices = tracks.map((t) => ({
    key: t.index,
    label: `${t.label || t.lang || `Track ${t.index + 1}`}${t.channels ? ` · ${t.channels} ch` : ""}`,
    checked: current === t.index,
    pick: () => onPick(t.index),
  }));
  return (
    <ChoiceMenu open={open} onToggle={onToggle} label="Audio" testId="audio-menu" choices={choices}>
      <svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true" class="icon">
        <path d="M9 18V5l11-2v13M9 18a3 3 0 11-3-3 3 3 0 013 3zM20 16a3 3 0 11-3-3 3 3 0 013 3z" fill="none" stroke="currentColor" stroke-width="2" />
      </svg>
      <span class="label">Audio</span>
    </ChoiceMenu>
  );
}

export function SubtitleMenu({ open, onToggle, tracks, current, onPick }: MenuProps & { tracks: SubtitleTrack[]; current: string; onPick: (id: string) => void }) {
  const choices = [
    { key: SUBTITLES_OFF, label: "Off", checked: current === SUBTITLES_OFF, pick: () => onPick(SUBTITLES_OFF) },
    ...tracks.map((t) => ({ key: t.id, label: t.label || t.lang || t.id, checked: current === t.id, pick: () => onPick(t.id) })),
  ];
  return (
    // Named with both words it shows: "Subtitles" on wide screens, "CC" on narrow ones.
    <ChoiceMenu open={open} onToggle={onToggle} label="Subtitles" buttonLabel="Subtitles, CC" testId="subtitle-menu" choices={choices}>
      <span class="cc" aria-hidden="true">
        CC
      </span>
      <span class="label">Subtitles</span>
    </ChoiceMenu>
  );
}
