import type { RefObject } from "preact";
import { useCallback, useEffect } from "preact/hooks";

// The chosen subtitle track of the video element, if it has one.
function chosenTrack(v: HTMLVideoElement): TextTrack | undefined {
  return Array.from(v.textTracks).find((t) => t.label === "chosen");
}

// Shows the chosen subtitle track (`source`, null for none) and keeps its cues over the picture; while the
// controls show (`idle` false) they are lifted above them. Answers the function to call when a track's cues
// arrive.
export function useSubtitleCues(video: RefObject<HTMLVideoElement>, controls: RefObject<HTMLElement>, source: string | null, idle: boolean, aspect: number): () => void {
  useEffect(() => {
    const v = video.current;
    if (!v) return;
    for (const t of Array.from(v.textTracks)) t.mode = source && t.label === "chosen" ? "showing" : "disabled";
  }, [video, source]);

  const liftCues = useCallback(() => {
    const v = video.current;
    const track = v && chosenTrack(v);
    if (!v || !track?.cues) return;
    const box = v.getBoundingClientRect();
    const bar = controls.current?.getBoundingClientRect();
    const covered = !idle && bar && box.height > 0 ? Math.max(0, box.bottom - bar.top) : 0;
    const line = covered > 0 ? Math.max(5, 100 - ((covered + 8) / box.height) * 100) : null;
    for (const c of Array.from(track.cues) as VTTCue[]) {
      if (line === null) {
        c.snapToLines = true;
        c.line = "auto";
      } else {
        c.snapToLines = false;
        c.line = line;
        c.lineAlign = "end";
      }
    }
  }, [video, controls, idle]);
  // Again when a track's cues arrive (a new subtitle source) or the picture's shape changes.
  useEffect(() => {
    liftCues();
    addEventListener("resize", liftCues);
    return () => removeEventListener("resize", liftCues);
  }, [liftCues, source, aspect]);
  return liftCues;
}
