import { useState } from "preact/hooks";
import { useApp } from "../context";
import type { Media } from "../types";
import { frameUrl, imageUrl, progressFraction, thumbUrl } from "../urls";

export function Poster({
  href,
  title,
  subtitle,
  posterPath,
  progress,
  wide,
  testId,
  frameOf,
  ownPicture,
}: {
  href: string;
  title: string;
  subtitle?: string;
  posterPath: string | null;
  progress?: number;
  wide?: boolean;
  testId?: string;
  // The item whose own frame stands in when there is no artwork.
  frameOf?: Pick<Media, "id" | "duration_seconds" | "runtime">;
  // The address of a picture the server makes for an entry without artwork (a show's own poster).
  ownPicture?: string;
}) {
  const { config, api } = useApp();
  const art = imageUrl(config, posterPath, wide ? "backdrop" : "poster");
  const frame = useFrame(art ? undefined : frameOf, wide ? 480 : 320);
  const [ownFailed, setOwnFailed] = useState(false);
  const own = !art && !frame.src && ownPicture && !ownFailed ? api.mediaUrl(ownPicture) : null;
  const src = art ?? frame.src ?? own;
  const onError = art ? undefined : own ? () => setOwnFailed(true) : frame.onError;
  return (
    <a class={`card${wide ? " wide" : ""}`} href={href} data-testid={testId} title={title}>
      <div class="art">
        {src ? (
          <img src={src} alt="" loading="lazy" class={art ? undefined : "frame"} onError={onError} />
        ) : (
          // Items without artwork get a neutral poster carrying their own title.
          <div class="placeholder" aria-hidden="true">
            <span>{title}</span>
          </div>
        )}
        {progress !== undefined && progress > 0 && (
          <div class="bar" role="progressbar" aria-label={`${Math.round(progress * 100)} % watched`} aria-valuenow={Math.round(progress * 100)} aria-valuemin={0} aria-valuemax={100}>
            <span style={{ width: `${progress * 100}%` }} />
          </div>
        )}
      </div>
      <div class="caption">
        <span class="name">{title}</span>
        {subtitle && <span class="sub">{subtitle}</span>}
      </div>
    </a>
  );
}

export { progressFraction };

// A frame of the item as its picture: first about a tenth into it; when that fails (a clip shorter than
// the guess for an item of unknown length) its first frame; then nothing, and the caller shows the title.
export function useFrame(item: Pick<Media, "id" | "duration_seconds" | "runtime"> | undefined, width: number): { src: string | null; onError: () => void } {
  const { config, api } = useApp();
  const [attempt, setAttempt] = useState(0);
  if (!item || !config?.transcode_available || attempt > 1) return { src: null, onError: () => undefined };
  const url = attempt === 0 ? frameUrl(item, width) : thumbUrl(item.id, 0, width);
  return { src: api.mediaUrl(url), onError: () => setAttempt((n) => n + 1) };
}
