import { useState } from "preact/hooks";
import { useApp } from "../../context";
import { formatTime, thumbUrl } from "../../urls";

interface SeekBarProps {
  id: number;
  position: number;
  duration: number;
  // How far a downloading item plays (null: all of it), drawn under the bar.
  limit: number | null;
  // Whether the server makes thumbnails (they need ffmpeg): only then is a picture shown over the bar.
  thumbnails: boolean;
  // Dragging shows where the bar is; letting go seeks there.
  onScrub: (seconds: number) => void;
  onSeek: (seconds: number) => void;
}

// The seek bar: the part that plays now, a preview of the time (and picture) under the pointer, and the
// range input itself.
export function SeekBar({ id, position, duration, limit, thumbnails, onScrub, onSeek }: SeekBarProps) {
  const { api } = useApp();
  const [hover, setHover] = useState<{ x: number; t: number } | null>(null);
  const fromPointer = (e: PointerEvent, el: HTMLElement) => {
    const r = el.getBoundingClientRect();
    const f = Math.min(1, Math.max(0, (e.clientX - r.left) / r.width));
    return { x: e.clientX - r.left, t: f * duration };
  };
  return (
    <div class="seek" data-testid="seekbar" onPointerMove={(e) => setHover(fromPointer(e, e.currentTarget as HTMLElement))} onPointerLeave={() => setHover(null)}>
      {limit !== null && duration > 0 && (
        <div class="seek-available" aria-hidden="true">
          <span data-testid="seek-available" style={{ width: `${Math.min(100, (limit / duration) * 100)}%` }} />
        </div>
      )}
      {hover && duration > 0 && (
        <div class="scrub" style={{ left: `${hover.x}px` }} data-testid="scrub-preview">
          {thumbnails && (limit === null || hover.t <= limit) && <img src={api.mediaUrl(thumbUrl(id, hover.t, undefined, duration))} alt="" data-testid="scrub-thumb" />}
          <span>{formatTime(hover.t)}</span>
        </div>
      )}
      <input
        type="range"
        aria-label="Seek"
        aria-valuetext={`${formatTime(position)} of ${formatTime(duration)}${limit === null ? "" : `, ${formatTime(limit)} downloaded`}`}
        min={0}
        max={duration || 0}
        step={1}
        value={position}
        onInput={(e) => onScrub(Number((e.target as HTMLInputElement).value))}
        onChange={(e) => onSeek(Number((e.target as HTMLInputElement).value))}
      />
    </div>
  );
}
