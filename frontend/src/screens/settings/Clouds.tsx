import { useState } from "preact/hooks";
import { errorText, useApp, useLoad } from "../../context";
import { Confirm } from "../../components/Confirm";
import { ScanProgress } from "../../components/ScanProgress";
import type { CloudEntry, CloudStatus, Source } from "../../types";
import { LoadFailed } from "../../components/LoadFailed";
import { AddDrive } from "./AddDrive";

// Cloud drives in one step: the bridge mounts the drive and the server adds it as a source and scans it.
export function CloudsSettings() {
  const status = useLoad((a, signal) => a.cloudStatus(signal), []);
  const s = status.data;
  return (
    <div>
      <h2>Cloud drives</h2>
      <LoadFailed error={status.error} onRetry={status.reload} />
      {!s && !status.error && <p class="message">Loading…</p>}
      {s && !s.configured && (
        <div class="panel" data-testid="bridge-missing">
          <p>
            <strong>No cloud bridge is set up on this server.</strong>
          </p>
          <p class="muted">
            Cloud drives are read through an OpenList bridge running beside the server. Set <code>OPENLIST_URL</code> (its address),{" "}
            <code>OPENLIST_USERNAME</code> and <code>OPENLIST_PASSWORD</code> (its administrator account) in the server's environment and restart it.
          </p>
        </div>
      )}
      {s && s.configured && !s.reachable && (
        <div class="panel" data-testid="bridge-down">
          <p>
            <strong>The cloud bridge does not answer.</strong>
          </p>
          <p class="warn">{s.error}</p>
          <p class="muted">
            Check that OpenList runs at the address in <code>OPENLIST_URL</code> and that the account in <code>OPENLIST_USERNAME</code> /{" "}
            <code>OPENLIST_PASSWORD</code> is its administrator.{" "}
            <button type="button" class="link" onClick={status.reload}>
              Check again
            </button>
          </p>
        </div>
      )}
      {s && s.configured && s.reachable && <Drives status={s} />}
    </div>
  );
}

function Drives({ status }: { status: CloudStatus }) {
  const { api } = useApp();
  const drives = useLoad((a, signal) => a.clouds(signal), []);
  const [adding, setAdding] = useState(false);
  const [fresh, setFresh] = useState<Source | null>(null);
  const [removing, setRemoving] = useState<CloudEntry | null>(null);
  const [error, setError] = useState("");
  const remove = async () => {
    if (!removing) return;
    setError("");
    try {
      await api.removeCloud(removing.mount_id);
      drives.reload();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setRemoving(null);
    }
  };
  const list = drives.data?.clouds ?? [];
  return (
    <>
      <div class="toolbar">
        <p class="muted grow">Bridge at {status.url}</p>
        {!adding && (
          <button type="button" class="primary" onClick={() => setAdding(true)}>
            Add a drive
          </button>
        )}
      </div>
      {adding && (
        <AddDrive
          status={status}
          onCancel={() => setAdding(false)}
          onAdded={(source) => {
            setAdding(false);
            setFresh(source);
            drives.reload();
          }}
        />
      )}
      {fresh && (
        <div class="panel" data-testid="drive-scan">
          <strong>{fresh.name}</strong>
          <ScanProgress sourceId={fresh.id} where={fresh.name} run={1} onEnd={drives.reload} />
        </div>
      )}
      <LoadFailed error={drives.error} onRetry={drives.reload} />
      {error && (
        <p class="message error" role="alert">
          {error}
        </p>
      )}
      {drives.data && list.length === 0 && !adding && <p class="message">No drives yet. Add one and its films join the library.</p>}
      <ul class="plain-list" data-testid="drive-list">
        {list.map((d) => (
          <li key={d.mount_id} class="panel" data-testid={`drive-${d.mount_id}`}>
            <div class="source-head">
              <strong class="source-name">{d.source_name ?? d.mount_path}</strong>
              <span class="badge">{status.providers.find((p) => p.driver === d.driver)?.name ?? d.driver}</span>
              <span class={d.status === "work" ? "ok" : "warn"}>{d.status}</span>
            </div>
            <div class="muted">
              Mounted at <code>{d.mount_path}</code>
              {d.source_id !== null ? (
                <>
                  {" "}
                  · source <a href={`/settings/sources/${d.source_id}`}>{d.source_name}</a>
                </>
              ) : (
                " · no source reads it"
              )}
            </div>
            <div class="actions">
              <button type="button" class="danger-outline" onClick={() => setRemoving(d)}>
                Remove
              </button>
            </div>
          </li>
        ))}
      </ul>
      {removing && (
        <Confirm title={`Remove “${removing.source_name ?? removing.mount_path}”?`} confirmLabel="Remove" onConfirm={() => void remove()} onCancel={() => setRemoving(null)}>
          <p>The drive is unmounted from the bridge and its sources leave the library with their items. Nothing on the drive itself is deleted.</p>
        </Confirm>
      )}
    </>
  );
}
