import type { RefObject } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { usePoll } from "../../context";
import { playableSeconds, reloadForMore, type StreamChoice } from "../../playerState";
import type { Playhead } from "./usePlayhead";

export interface DownloadEdge {
  // How far the item plays from the start, in seconds; null when all of it does.
  estimate: number | null;
  // Playing has caught up with the download: the browser waits for bytes the server does not have yet.
  starved: boolean;
  setStarved: (starved: boolean) => void;
}

// A downloading item plays only as far as its file is complete from the start; that edge moves on while
// the download runs, and the whole item counts once the piece map cannot be had (the stream then serves
// the whole file too).
export function useDownloadEdge(
  id: number,
  downloading: boolean,
  duration: number,
  video: RefObject<HTMLVideoElement>,
  stream: StreamChoice | null,
  playhead: Playhead,
): DownloadEdge {
  const pieces = usePoll((a, signal) => (downloading ? a.pieceMap(id, signal) : Promise.resolve(null)), [id, downloading], 4000, (m) => !!m && !m.complete);
  const pieceMap = pieces.error && !pieces.polling ? null : (pieces.data ?? null);
  const estimate = playableSeconds(pieceMap, duration);
  const [starved, setStarved] = useState(false);
  // The edge the stalled file was last loaded again for.
  const reloadedFor = useRef<number | null>(null);
  // Once more has arrived, the stalled file is loaded again and goes on from where it stopped: a browser
  // that was refused the next bytes does not ask again by itself, not even when told to seek or to load
  // the same address again (it remembers where that address ended), so the address changes a little.
  useEffect(() => {
    const v = video.current;
    if (!starved || !v || stream?.kind !== "direct") return;
    if (!reloadForMore(estimate, v.currentTime, reloadedFor.current)) return;
    reloadedFor.current = estimate;
    const at = v.currentTime;
    playhead.target = at;
    setStarved(false);
    v.addEventListener(
      "loadedmetadata",
      () => {
        v.currentTime = at;
        void v.play().catch(() => undefined);
      },
      { once: true },
    );
    const url = new URL(v.src);
    url.searchParams.set("more", String(Date.now()));
    v.src = url.toString();
  }, [starved, estimate, stream, video, playhead]);
  return { estimate, starved, setStarved };
}
