import { useState } from "preact/hooks";
import { useApp } from "../context";
import type { Media } from "../types";
import { frameUrl } from "../urls";
import { imageUrl, progressFraction } from "../urls";

export function Poster({
  href,
  title,
  subtitle,
  posterPath,
  progress,
  wide,
  testId,
  frameOf,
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
}) {
  const { config, api } = useApp();
  const [frameFailed, setFrameFailed] = useState(false);
  const art = imageUrl(config, posterPath, wide ? "backdrop" : "poster");
  const frame = !art && frameOf && config?.transcode_available && !frameFailed ? api.mediaUrl(frameUrl(frameOf, wide ? 480 : 320)) : null;
  const src = art ?? frame;
  return (
    <a class={`card${wide ? " wide" : ""}`} href={href} data-testid={testId} title={title}>
      <div class="art">
        {src ? (
          <img src={src} alt="" loading="lazy" class={frame ? "frame" : undefined} onError={frame ? () => setFrameFailed(true) : undefined} />
        ) : (
          // Items without artwork get a neutral poster carrying their own title.
          <div class="placeholder" aria-hidden="true">
            <span>{title}</span>
          </div>
        )}
        {progress !== undefined && progress > 0 && (
          <div class="bar" role="progressbar" aria-valuenow={Math.round(progress * 100)} aria-valuemin={0} aria-valuemax={100}>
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
