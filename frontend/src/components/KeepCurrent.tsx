import { useEffect, useRef, useState } from "preact/hooks";
import { useLoad } from "../context";
import { keepCurrent } from "../keepCurrent";

// One line on a source card: "Watching", or when the next scheduled scan comes, and why a local folder
// could not be watched. `stamp` changes when the source was scanned, which moves the next scan.
export function KeepCurrentLine({ sourceId, stamp }: { sourceId: number; stamp: string | null }) {
  const status = useLoad((api, signal) => api.watchStatus(sourceId, signal), [sourceId]);
  const { reload } = status;
  const firstStamp = useRef(stamp);
  useEffect(() => {
    if (stamp !== firstStamp.current) reload();
  }, [stamp, reload]);
  // "in 40 min" grows stale while the screen stays open.
  const [now, setNow] = useState(() => new Date());
  useEffect(() => {
    const timer = setInterval(() => setNow(new Date()), 30_000);
    return () => clearInterval(timer);
  }, []);
  if (status.error && !status.data)
    return (
      <p class="keep-current warn" data-testid="keep-current" data-mode="unknown">
        Cannot tell how this source keeps current: {status.error.message}{" "}
        <button type="button" class="link" onClick={status.reload}>
          Retry
        </button>
      </p>
    );
  if (!status.data)
    return (
      <p class="keep-current muted" data-testid="keep-current" aria-busy="true">
        …
      </p>
    );
  const k = keepCurrent(status.data, now);
  return (
    <div data-testid="keep-current" data-mode={k.mode}>
      <p class={`keep-current ${k.mode}`}>
        {k.mode === "watching" && <span class="dot" aria-hidden="true" />}
        {k.at ? (
          <time dateTime={k.at.toISOString()} title={k.at.toLocaleString()}>
            {k.text}
          </time>
        ) : (
          k.text
        )}
      </p>
      {k.problem && (
        <p class="keep-current problem" data-testid="watch-error">
          {k.problem}
        </p>
      )}
    </div>
  );
}
