import { useApp } from "../context";
import { imageUrl, progressFraction } from "../urls";

export function Poster({
  href,
  title,
  subtitle,
  posterPath,
  progress,
  wide,
  testId,
}: {
  href: string;
  title: string;
  subtitle?: string;
  posterPath: string | null;
  progress?: number;
  wide?: boolean;
  testId?: string;
}) {
  const { config } = useApp();
  const src = imageUrl(config, posterPath, wide ? "backdrop" : "poster");
  return (
    <a class={`card${wide ? " wide" : ""}`} href={href} data-testid={testId} title={title}>
      <div class="art">
        {src ? (
          <img src={src} alt="" loading="lazy" />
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
