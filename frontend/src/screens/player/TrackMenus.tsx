import { PLAYBACK_RATES } from "../../playerState";
import type { AudioTrack, SubtitleTrack } from "../../types";

// The one menu of the control bar that is open, if any.
export type PlayerMenu = "audio" | "subs" | "speed" | null;

export const SUBTITLES_OFF = "";

interface MenuProps {
  open: boolean;
  // Opens the menu, or closes it when it is open.
  onToggle: () => void;
}

export function SpeedMenu({ open, onToggle, rate, onRate }: MenuProps & { rate: number; onRate: (rate: number) => void }) {
  return (
    <div class="menu-wrap">
      <button class="rate" aria-label="Playback speed" aria-haspopup="menu" aria-expanded={open} onClick={onToggle}>
        {rate}×
      </button>
      {open && (
        <ul class="menu" role="menu" data-testid="speed-menu">
          {PLAYBACK_RATES.map((r) => (
            <li key={r}>
              <button role="menuitemradio" aria-checked={rate === r} autoFocus={rate === r} onClick={() => onRate(r)}>
                {r === 1 ? "Normal" : `${r}×`}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

export function AudioMenu({ open, onToggle, tracks, current, onPick }: MenuProps & { tracks: AudioTrack[]; current: number | undefined; onPick: (index: number) => void }) {
  return (
    <div class="menu-wrap">
      <button aria-label="Audio" aria-haspopup="menu" aria-expanded={open} onClick={onToggle}>
        <svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true" class="icon">
          <path d="M9 18V5l11-2v13M9 18a3 3 0 11-3-3 3 3 0 013 3zM20 16a3 3 0 11-3-3 3 3 0 013 3z" fill="none" stroke="currentColor" stroke-width="2" />
        </svg>
        <span class="label">Audio</span>
      </button>
      {open && (
        <ul class="menu" role="menu" data-testid="audio-menu">
          {tracks.map((t) => (
            <li key={t.index}>
              <button role="menuitemradio" aria-checked={current === t.index} autoFocus={current === t.index} onClick={() => onPick(t.index)}>
                {t.label || t.lang || `Track ${t.index + 1}`}
                {t.channels ? ` · ${t.channels} ch` : ""}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}

export function SubtitleMenu({ open, onToggle, tracks, current, onPick }: MenuProps & { tracks: SubtitleTrack[]; current: string; onPick: (id: string) => void }) {
  return (
    <div class="menu-wrap">
      <button aria-label="Subtitles" aria-haspopup="menu" aria-expanded={open} onClick={onToggle}>
        <span class="cc" aria-hidden="true">
          CC
        </span>
        <span class="label">Subtitles</span>
      </button>
      {open && (
        <ul class="menu" role="menu" data-testid="subtitle-menu">
          <li>
            <button role="menuitemradio" aria-checked={current === SUBTITLES_OFF} onClick={() => onPick(SUBTITLES_OFF)}>
              Off
            </button>
          </li>
          {tracks.map((t) => (
            <li key={t.id}>
              <button role="menuitemradio" aria-checked={current === t.id} onClick={() => onPick(t.id)}>
                {t.label || t.lang || t.id}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
