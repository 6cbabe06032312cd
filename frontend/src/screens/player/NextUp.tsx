import type { NextEpisode } from "../../types";
import { episodeCode } from "../../urls";

// The card that counts down to the next episode, which can be played at once or cancelled.
export function NextUp({ next, seconds, onPlay, onCancel }: { next: NextEpisode; seconds: number; onPlay: () => void; onCancel: () => void }) {
  return (
    <div class="next-up" role="dialog" aria-label="Next episode" data-testid="next-episode">
      <p>
        Next episode in <strong data-testid="countdown">{seconds}</strong>
      </p>
      <p class="name">
        {episodeCode(next.season, next.episode)} {next.title}
      </p>
      <div class="actions">
        <button class="primary" autoFocus onClick={onPlay}>
          Play now
        </button>
        <button onClick={onCancel}>Cancel</button>
      </div>
    </div>
  );
}
