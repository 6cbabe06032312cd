import { useEffect, useRef, useState } from "preact/hooks";
import type { Api } from "../../api";
import { clampToPlayable, playableSeconds } from "../../playerState";
import { resumePosition } from "../../progress";
import type { Media, Playback } from "../../types";

export interface LoadedPlayback {
  pb: Playback;
  item: Media;
  // Whether the server can transcode: the server's own config, not the app's copy, which may still be
  // loading on a fresh page.
  transcode: boolean;
  // Where to start in the film, and whether that was held short of a download's edge.
  resume: { target: number; held: boolean };
}

// Loads what to play and where to start: the saved position (the start when the address says "?from=0"),
// no further than a download reaches. `loading` runs as the item's loading starts, `loaded` once it is
// there; answers the words to show when it cannot be loaded.
export function usePlaybackLoad(api: Api, id: number, loading: () => void, loaded: (playback: LoadedPlayback) => void): string {
  const [failure, setFailure] = useState("");
  // The callers' latest handlers; a new render does not load again.
  const handlers = useRef({ loading, loaded });
  handlers.current = { loading, loaded };
  useEffect(() => {
    let live = true;
    handlers.current.loading();
    const load = async () => {
      const [pb, item, config] = await Promise.all([api.playback(id), api.item(id), api.config()]);
      const map = item.downloading ? await api.pieceMap(id).catch(() => null) : null;
      return { pb, item, config, map };
    };
    load().then(
      ({ pb, item, config, map }) => {
        if (!live) return;
        const fromStart = new URLSearchParams(location.search).get("from") === "0";
        const length = pb.duration || item.duration_seconds;
        const resume = clampToPlayable(fromStart ? 0 : resumePosition(item.position_seconds, length), playableSeconds(map, length));
        handlers.current.loaded({ pb, item, transcode: config.transcode_available, resume });
      },
      (e: Error) => {
        if (!live) return;
        setFailure(e.message === "item not found" ? "This item is no longer in the library." : e.message);
      },
    );
    return () => {
      live = false;
    };
  }, [api, id]);
  return failure;
}
