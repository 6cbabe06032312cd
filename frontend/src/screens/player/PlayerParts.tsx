import { ERROR_TEXT, type PlayError } from "../../playerState";
import type { Media } from "../../types";
import { displayTitle, episodeCode, episodeTitle } from "../../urls";

// The way back and what plays: a film's title, or a show's name over the episode's code and title.
export function TitleBar({ item }: { item: Media | null }) {
  const episode = item?.media_type === "episode";
  const title = item ? (episode ? item.parsed_title : displayTitle(item)) : "";
  return (
    <div class="top">
      <button class="back" onClick={() => history.back()} aria-label="Back">
        ←
      </button>
      <div class="title">
        <span>{title}</span>
        {item && episode && (
          <span class="sub">
            {episodeCode(item.season, item.episode)} · {episodeTitle(item)}
          </span>
        )}
      </div>
    </div>
  );
}

// Over the picture: why it does not play, that it waits for the download, or why a seek was held back.
export function PlayerNotes({ error, starved, held }: { error: PlayError | null; starved: boolean; held: string | null }) {
  return (
    <>
      {error && (
        <p class="message error player-message" role="alert" data-testid="player-error">
          {ERROR_TEXT[error]}
        </p>
      )}
      {starved && !held && (
        <p class="message player-note" role="status" data-testid="player-starved">
          This is as far as the download has got: playing goes on once more of it arrives.
        </p>
      )}
      {held && (
        <p class="message player-note" role="status" data-testid="player-held">
          {held}
        </p>
      )}
    </>
  );
}

// The item could not be loaded: the reason, and the way back.
export function PlayerLoadFailed({ reason }: { reason: string }) {
  return (
    <main class="player">
      <p class="message error player-message" role="alert">
        {reason}
      </p>
      <button class="back" onClick={() => history.back()} data-autofocus>
        Back
      </button>
    </main>
  );
}
