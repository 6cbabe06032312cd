import { useApp } from "../context";
import type { Media } from "../types";
import { episodeCode, imageUrl } from "../urls";
import { useFrame } from "./Poster";

// An episode's picture in a box of fixed proportions (16:9), so a picture that is missing, late or broken never
// changes the size of its row: TMDB's still when the episode has one, else a frame of the episode, else its code.
export function Still({ item }: { item: Pick<Media, "id" | "duration_seconds" | "runtime" | "backdrop_path" | "season" | "episode"> }) {
  const { config } = useApp();
  const art = imageUrl(config, item.backdrop_path, "backdrop");
  const frame = useFrame(art ? undefined : item, 320);
  const src = art ?? frame.src;
  return (
    <span class="still" data-testid="still">
      {src ? (
        <img src={src} alt="" loading="lazy" class={art ? undefined : "frame"} onError={art ? undefined : frame.onError} />
      ) : (
        <span class="placeholder" aria-hidden="true">
          {episodeCode(item.season, item.episode)}
        </span>
      )}
    </span>
  );
}
