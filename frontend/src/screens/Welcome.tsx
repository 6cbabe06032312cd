import { useEffect, useState } from "preact/hooks";
import { errorText, useApp, useLoad } from "../context";
import { SourceEditor } from "../components/SourceEditor";
import { ScanProgress } from "../components/ScanProgress";
import { kindForms } from "../sourceForm";
import type { Source } from "../types";
import { LoadFailed } from "../components/LoadFailed";

// The newcomer's road: add one local folder, test it, scan it and watch the counters, then Home. The
// same form as Settings → Sources, so a test stores nothing and a folder cannot be added twice.
export function Welcome() {
  const { api, navigate } = useApp();
  const kinds = useLoad((a, signal) => a.sourceKinds(signal), []);
  const sources = useLoad((a, signal) => a.sources(signal), []);
  const [source, setSource] = useState<Source | null>(null);
  const [run, setRun] = useState(0);
  const [error, setError] = useState("");
  const [failed, setFailed] = useState(false);
  const [done, setDone] = useState(false);

  useEffect(() => {
    if (!done) return;
    const t = setTimeout(() => navigate("/", true), 800);
    return () => clearTimeout(t);
  }, [done, navigate]);

  const scan = async (s: Source) => {
    setError("");
    setFailed(false);
    try {
      await api.startScan(s.id);
      setRun((n) => n + 1);
    } catch (e) {
      setError(errorText(e));
    }
  };

  const local = kinds.data ? kindForms(kinds.data).filter((f) => f.id === "local") : [];
  const loadError = kinds.error || sources.error;
  return (
    <main class="welcome">
      <div class="welcome-card">
        <h1>Welcome to VidLoom</h1>
        <p class="lead">Add a folder of films or shows on this server. VidLoom finds the videos, recognises them and builds your library.</p>
        <LoadFailed error={loadError} onRetry={() => (kinds.reload(), sources.reload())} />
        {!loadError && (!kinds.data || !sources.data) && <p class="message">Loading…</p>}
        {kinds.data && sources.data && !source && (
          <SourceEditor
            forms={local}
            sources={sources.data}
            mode={{ kind: "new" }}
            initialName="Movies"
            submitLabel="Add and scan"
            onSaved={(s) => {
              setSource(s);
              void scan(s);
            }}
          />
        )}
        {source && (
          <>
            <p>
              <strong>{source.name}</strong> <span class="muted">{source.path}</span>
            </p>
            {run > 0 && (
              <ScanProgress
                sourceId={source.id}
                where={source.path}
                run={run}
                counters
                onEnd={(st) => (st.state === "done" && (st.found ?? 0) > 0 ? setDone(true) : setFailed(true))}
              />
            )}
            {failed && (
              <div class="actions">
                <button type="button" onClick={() => void scan(source)}>
                  Scan again
                </button>
                <a class="button" href="/settings/sources">
                  Open the sources
                </a>
              </div>
            )}
          </>
        )}
        {error && (
          <p class="message error" role="alert">
            {error}
          </p>
        )}
      </div>
    </main>
  );
}
