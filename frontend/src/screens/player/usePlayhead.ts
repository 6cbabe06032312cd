import type { RefObject } from "preact";
import { useMemo } from "preact/hooks";

// Where the player is in the film. Its fields change without a new render: callbacks and timers read them.
export interface Playhead {
  // Where the current stream's clock 0 lies in the film (a transcode may start into it).
  start: number;
  // A point of the film the player is on its way to (a resume point, a seek that needs a new stream): the
  // position until the stream plays there, so leaving meanwhile saves it rather than the stream's 0.
  target: number | null;
  position: () => number;
  // Whether the film was played or sought into at all: only then is there a position worth saving.
  moved: () => boolean;
}

// The same playhead for the player's whole life.
export function usePlayhead(video: RefObject<HTMLVideoElement>): Playhead {
  return useMemo(() => {
    const head: Playhead = {
      start: 0,
      target: null,
      position: () => head.target ?? head.start + (video.current?.currentTime ?? 0),
      moved: () => (head.target !== null ? head.target > 0 : (video.current?.currentTime ?? 0) > 0),
    };
    return head;
  }, [video]);
}
