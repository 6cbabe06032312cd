import { useEffect, useRef, useState } from "preact/hooks";
import { ApiError, TokenRequired } from "../api";
import { useApp } from "../context";
import type { ScanStatus, Source } from "../types";

// The newcomer's road: add one local folder, test it, scan it and watch the counters, then Home.
export function Welcome() {
  const { api, navigate, needToken } = useApp();
  const [name, setName] = useState("Movies");
  const [path, setPath] = useState("");
  const [source, setSource] = useState<Source | null>(null);
  const [test, setTest] = useState<{ ok: boolean; text: string } | null>(null);
  const [scan, setScan] = useState<ScanStatus | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const timer = useRef<number>();

  useEffect(() => () => clearTimeout(timer.current), []);

  const fail = (e: unknown) => {
    if (e instanceof TokenRequired) needToken();
    setError(e instanceof ApiError || e instanceof Error ? e.message : String(e));
  };

  // The form's values may have changed since the source was saved: keep the saved row in step.
  const ensureSource = async (): Promise<Source> => {
    if (source && source.name === name && source.path === path) return source;
    if (source) await api.deleteSource(source.id);
    const created = await api.addSource(name.trim() || "Library", path.trim());
    setSource(created);
    return created;
  };

  const runTest = async () => {
    setBusy(true);
    setError("");
    setTest(null);
    try {
      const s = await ensureSource();
      const r = await api.testSource(s.id);
      setTest({ ok: r.ok, text: (r.ok ? r.message : r.error) ?? "" });
    } catch (e) {
      fail(e);
    } finally {
      setBusy(false);
    }
  };

  const poll = (id: number) => {
    api.scanStatus(id).then(
      (st) => {
        setScan(st);
        if (st.state === "scanning") timer.current = window.setTimeout(() => poll(id), 500);
        else if (st.state === "error") setBusy(false);
        else if (st.state === "done") timer.current = window.setTimeout(() => navigate("/", true), 800);
      },
      (e) => {
        fail(e);
        timer.current = window.setTimeout(() => poll(id), 1500);
      },
    );
  };

  const runScan = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError("");
    try {
      const s = await ensureSource();
      const r = await api.startScan(s.id);
      setScan(r.status);
      poll(s.id);
    } catch (err) {
      fail(err);
      setBusy(false);
    }
  };

  const scanning = scan && (scan.state === "scanning" || scan.state === "done");
  return (
    <main class="welcome">
      <div class="welcome-card">
        <h1>Welcome to VidLoom</h1>
        <p class="lead">Add a folder of films or shows on this server. VidLoom finds the videos, recognises them and builds your library.</p>
        <form onSubmit={runScan}>
          <label>
            Name
            <input name="name" value={name} required disabled={!!scanning} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
          </label>
          <label>
            Folder on the server
            <input
              name="path"
              value={path}
              placeholder="/srv/media/movies"
              required
              disabled={!!scanning}
              onInput={(e) => setPath((e.target as HTMLInputElement).value)}
            />
          </label>
          <div class="actions">
            <button type="button" onClick={runTest} disabled={busy || !path.trim() || !!scanning}>
              Test
            </button>
            <button type="submit" class="primary" disabled={busy || !path.trim()}>
              Add and scan
            </button>
          </div>
        </form>
        {test && (
          <p class={`message ${test.ok ? "ok" : "error"}`} data-testid="test-result" role="status">
            {test.text}
          </p>
        )}
        {error && (
          <p class="message error" role="alert">
            {error}
          </p>
        )}
        {scan && (
          <div class="scan" data-testid="scan-progress" data-state={scan.state} role="status">
            <p>{scan.state === "scanning" ? "Scanning…" : scan.state === "done" ? "Scan finished" : scan.state === "error" ? `Scan failed: ${scan.error ?? ""}` : ""}</p>
            <dl>
              <div>
                <dt>Found</dt>
                <dd data-testid="scan-found">{scan.found ?? 0}</dd>
              </div>
              <div>
                <dt>Added</dt>
                <dd>{scan.added ?? 0}</dd>
              </div>
              <div>
                <dt>Matched</dt>
                <dd>{scan.matched ?? 0}</dd>
              </div>
            </dl>
            {scan.state === "error" && (
              <button type="button" onClick={runScan}>
                Scan again
              </button>
            )}
          </div>
        )}
      </div>
    </main>
  );
}
