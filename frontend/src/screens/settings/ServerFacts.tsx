import { useState } from "preact/hooks";
import { useApp, useLoad } from "../../context";
import { LoadFailed } from "../../components/LoadFailed";
import { formatBytes } from "../../format";
import type { ToolFacts } from "../../types";

// Which server this is and where it keeps things: its version, data folder and the sizes there, and the media tools
// it found, so that a missing tool is a line here rather than a failed play.
export function ServerFacts() {
  const { api } = useApp();
  const facts = useLoad((a, signal) => a.serverFacts(signal), []);
  const [clearing, setClearing] = useState(false);
  const [cleared, setCleared] = useState<string | null>(null);
  const [clearError, setClearError] = useState<string | null>(null);
  const f = facts.data;

  const clear = async () => {
    setClearing(true);
    setClearError(null);
    setCleared(null);
    try {
      const out = await api.clearTranscodes();
      setCleared(`Freed ${formatBytes(out.freed_bytes)}`);
      facts.reload();
    } catch (e) {
      setClearError((e as Error).message);
    } finally {
      setClearing(false);
    }
  };

  return (
    <section aria-labelledby="server-facts-heading">
      <h3 id="server-facts-heading">This server</h3>
      <LoadFailed error={facts.error} onRetry={facts.reload} />
      {!f && !facts.error && <p class="message">Loading…</p>}
      {f && (
        <dl class="facts-list" data-testid="server-about">
          <div>
            <dt>Version</dt>
            <dd data-testid="server-version">VidLoom {f.version}</dd>
          </div>
          <div>
            <dt>Data folder</dt>
            <dd>
              <code>{f.data_dir}</code>
            </dd>
          </div>
          <div>
            <dt>Catalogue</dt>
            <dd data-testid="catalogue-size">{formatBytes(f.catalogue_bytes)}</dd>
          </div>
          <div>
            <dt>Transcodes</dt>
            <dd data-testid="transcode-size">
              {formatBytes(f.transcode_bytes)} in <code>{f.transcode_dir}</code>{" "}
              <button type="button" onClick={clear} disabled={clearing} aria-describedby="transcode-clear-note">
                {clearing ? "Clearing…" : "Clear"}
              </button>
              <br />
              <span id="transcode-clear-note" class="muted">
                Removes the files of finished transcodes; those playing now are kept.
              </span>
              {cleared && (
                <span class="ok" role="status" data-testid="transcode-cleared">
                  {" "}
                  {cleared}
                </span>
              )}
              {clearError && (
                <span class="warn" role="alert">
                  {" "}
                  Could not clear: {clearError}
                </span>
              )}
            </dd>
          </div>
          <Tool name="ffmpeg" variable="FFMPEG_BIN" facts={f.ffmpeg} />
          <Tool name="ffprobe" variable="FFPROBE_BIN" facts={f.ffprobe} />
        </dl>
      )}
    </section>
  );
}

function Tool({ name, variable, facts }: { name: string; variable: string; facts: ToolFacts }) {
  return (
    <div>
      <dt>{name}</dt>
      <dd data-testid={`tool-${name}`}>
        {facts.found ? (
          <span class="ok">
            {facts.version ?? "Found, but it did not tell its version"} — <code>{facts.path}</code>
          </span>
        ) : (
          <span class="warn">
            Not found: install {name} on the server (or set <code>{variable}</code> to its path).
          </span>
        )}
      </dd>
    </div>
  );
}
