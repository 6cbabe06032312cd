import { useEffect, useRef, useState } from "preact/hooks";
import { usePoll } from "../context";
import { scanMessageParts, scanSummary } from "../sourceForm";
import type { ScanStatus } from "../types";

// A source's scan as it runs: polled while it scans, then its outcome. `run` changes whenever a new
// scan was started, which starts the polling again.
export function ScanProgress({
  sourceId,
  where,
  run,
  counters = false,
  onEnd,
}: {
  sourceId: number;
  where: string;
  run: number;
  counters?: boolean;
  onEnd?: (status: ScanStatus) => void;
}) {
  const status = usePoll((api, signal) => api.scanStatus(sourceId, signal), [sourceId], 600, (st) => st.state === "scanning");
  const st = status.data;
  const { reload } = status;
  const firstRun = useRef(run);
  // Between a new start and the first answer about it, the last run's outcome is not shown as current.
  const [starting, setStarting] = useState(false);
  useEffect(() => {
    if (run === firstRun.current) return;
    setStarting(true);
    reload();
  }, [run, reload]);
  useEffect(() => setStarting(false), [st]);
  const ended = useRef<string>("");
  const sawScanning = useRef(false);
  if (st?.state === "scanning") sawScanning.current = true;
  const onEndRef = useRef(onEnd);
  onEndRef.current = onEnd;
  useEffect(() => {
    // Told once per finished run (the key is the run and its final state).
    const key = `${run}:${st?.state}`;
    // Only runs seen here count: a scan that ended before the screen opened is shown, not announced.
    if (st && (st.state === "done" || st.state === "error") && ended.current !== key && (sawScanning.current || run > 0)) {
      ended.current = key;
      onEndRef.current?.(st);
    }
  }, [st, run]);

  if (status.error && !status.polling)
    return (
      <p class="message error" role="alert">
        Could not follow the scan: {status.error.message}{" "}
        <button type="button" class="link" onClick={status.reload}>
          Retry
        </button>
      </p>
    );
  if (starting)
    return (
      <div class={`scan ${counters ? "" : "inline"}`} data-testid="scan-progress" data-state="starting" role="status">
        <p class="scan-line">
          <span class="spinner" aria-hidden="true" />
          Starting the scan…
        </p>
      </div>
    );
  if (!st || st.state === "idle") return counters ? null : <span class="muted">Not scanned yet</span>;
  const empty = st.state === "done" && (st.found ?? 0) === 0;
  const summary = scanSummary(st, where);
  return (
    <div class={`scan ${counters ? "" : "inline"}`} data-testid="scan-progress" data-state={st.state} role="status">
      {summary && (
        <p class={st.state === "error" || empty ? "scan-line warn" : "scan-line"}>
          {st.state === "scanning" && <span class="spinner" aria-hidden="true" />}
          {summary}
        </p>
      )}
      {scanMessageParts(st).map((part) => (
        <p class="scan-message warn" data-testid="scan-message" key={part}>
          <SettingLinked text={part} />
        </p>
      ))}
      {counters && (
        <dl>
          <div>
            <dt>Found</dt>
            <dd data-testid="scan-found">{st.found ?? 0}</dd>
          </div>
          <div>
            <dt>Added</dt>
            <dd>{st.added ?? 0}</dd>
          </div>
          <div>
            <dt>Matched</dt>
            <dd>{st.matched ?? 0}</dd>
          </div>
        </dl>
      )}
    </div>
  );
}

// A message that sends the user to "Settings → Server" links those words to that screen.
function SettingLinked({ text }: { text: string }) {
  const place = "Settings → Server";
  const at = text.indexOf(place);
  if (at < 0) return <>{text}</>;
  return (
    <>
      {text.slice(0, at)}
      <a href="/settings/server">{place}</a>
      {text.slice(at + place.length)}
    </>
  );
}
