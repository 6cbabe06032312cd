import type { RefObject } from "preact";
import { useCallback, useEffect, useRef } from "preact/hooks";
import type { Api } from "../../api";
import { ProgressReporter } from "../../progress";
import type { Playhead } from "./usePlayhead";

export interface ProgressReporting {
  // Reports for the item whose stream is loaded; none while another item loads.
  reporter: RefObject<ProgressReporter | null>;
  // The item is loaded: its reports start.
  begin: () => void;
  // Another item loads: nothing is reported until it is there.
  end: () => void;
}

// Reports the position for the item on the way out, whichever way that is: another item, leaving the
// player, the page going away. Call it before the item's loading, so that on a change of item it reports
// for the item being left before that one's reporter is dropped.
export function useProgressReporting(api: Api, id: number, playhead: Playhead, duration: number): ProgressReporting {
  const reporter = useRef<ProgressReporter | null>(null);
  const durationRef = useRef(duration);
  durationRef.current = duration;
  useEffect(() => {
    const leave = () => {
      const r = reporter.current;
      if (r && playhead.moved()) r.flush(playhead.position(), durationRef.current);
    };
    addEventListener("pagehide", leave);
    return () => {
      removeEventListener("pagehide", leave);
      leave();
    };
  }, [id, playhead]);
  const begin = useCallback(() => {
    reporter.current = new ProgressReporter((position, length) => void api.saveProgress(id, position, length).catch(() => undefined));
  }, [api, id]);
  const end = useCallback(() => {
    reporter.current = null;
  }, []);
  return { reporter, begin, end };
}
