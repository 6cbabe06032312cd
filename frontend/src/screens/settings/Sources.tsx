import { useState } from "preact/hooks";
import { ApiError } from "../../api";
import { errorText, useApp, useLoad } from "../../context";
import { Confirm } from "../../components/Confirm";
import { ScanProgress } from "../../components/ScanProgress";
import { SourceEditor } from "../../components/SourceEditor";
import { kindForms, kindName, sourceLocation } from "../../sourceForm";
import type { Source } from "../../types";
import { LoadFailed } from "../../components/LoadFailed";
import { KeepCurrentLine } from "../../components/KeepCurrent";
import { parseServerTime } from "../../keepCurrent";
import { requestScreenFocus } from "../../focus";

export function formatDate(iso: string | null): string {
  if (!iso) return "never";
  const d = parseServerTime(iso);
  return Number.isNaN(d.getTime()) ? iso : d.toLocaleString();
}

const plural = (n: number, one: string, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

export function SourcesSettings({ sub }: { sub?: string }) {
  const { api, navigate } = useApp();
  const kinds = useLoad((a, signal) => a.sourceKinds(signal), []);
  const sources = useLoad((a, signal) => a.sources(signal), []);
  // A number per source that changes whenever a scan of it was started here: its progress follows it.
  const [runs, setRuns] = useState<Record<number, number>>({});
  const [notice, setNotice] = useState("");
  const [deleting, setDeleting] = useState<Source | null>(null);
  const [busy, setBusy] = useState(false);

  const forms = kinds.data ? kindForms(kinds.data) : [];
  const list = sources.data ?? [];
  const bump = (ids: number[]) => setRuns((r) => Object.fromEntries([...Object.entries(r), ...ids.map((id) => [id, (r[id] ?? 0) + 1])]));

  const scan = async (ids: number[]) => {
    setNotice("");
    const started: number[] = [];
    const problems: string[] = [];
    for (const id of ids) {
      try {
        await api.startScan(id);
        started.push(id);
      } catch (e) {
        // A scan that runs already is followed as it is.
        if (e instanceof ApiError && e.status === 409) started.push(id);
        else problems.push(errorText(e));
      }
    }
    bump(started);
    if (problems.length) setNotice(problems.join(" "));
  };

  const remove = async () => {
    if (!deleting) return;
    setBusy(true);
    try {
      await api.deleteSource(deleting.id);
      setDeleting(null);
      sources.reload();
    } catch (e) {
      setNotice(errorText(e));
      setDeleting(null);
    } finally {
      setBusy(false);
    }
  };

  const loadError = kinds.error || sources.error;
  if (loadError)
    return (
      <div>
        <h2>Sources</h2>
        <LoadFailed error={loadError} onRetry={() => (kinds.reload(), sources.reload())} />
      </div>
    );
  if (!kinds.data || !sources.data)
    return (
      <div aria-busy="true">
        <h2>Sources</h2>
        <p class="message">Loading sources…</p>
      </div>
    );

  if (sub === "new" || (sub && /^\d+$/.test(sub))) {
    const editing = sub === "new" ? null : list.find((s) => s.id === Number(sub));
    if (sub !== "new" && !editing)
      return (
        <div>
          <h2>Source</h2>
          <p class="message">This source does not exist (any more). <a href="/settings/sources">All sources</a></p>
        </div>
      );
    return (
      <div>
        <p>
          <a href="/settings/sources" class="back">
            ← All sources
          </a>
        </p>
        <h2>{editing ? `Edit “${editing.name}”` : "Add a source"}</h2>
        {editing && <p class="muted">{kindName(forms, editing.kind)} · {sourceLocation(editing)}</p>}
        <SourceEditor
          key={sub}
          forms={forms}
          sources={list}
          mode={editing ? { kind: "edit", source: editing } : { kind: "new" }}
          submitLabel={editing ? "Save" : "Add and scan"}
          onSaved={(s, created) => {
            sources.reload();
            navigate("/settings/sources");
            if (created) void scan([s.id]);
          }}
          onCancel={() => {
            // Back to the button that opened the form.
            requestScreenFocus(editing ? `[data-testid="source-${editing.id}"] [data-testid="edit-source"]` : '[data-testid="add-source"]');
            navigate("/settings/sources");
          }}
        />
      </div>
    );
  }

  return (
    <div>
      <div class="toolbar">
        <h2>Sources</h2>
        <a class="button primary" href="/settings/sources/new" data-testid="add-source">
          Add source
        </a>
        <button type="button" disabled={list.length === 0} onClick={() => void scan(list.map((s) => s.id))}>
          Scan all
        </button>
      </div>
      {notice && (
        <p class="message error" role="alert">
          {notice}
        </p>
      )}
      {list.length === 0 && (
        <p class="message">
          No sources yet. <a href="/settings/sources/new">Add a folder, a share or a media server</a> and VidLoom scans it into the library.
        </p>
      )}
      <ul class="source-list" data-testid="source-list">
        {list.map((s) => (
          <li key={s.id} class="source-card" data-testid={`source-${s.id}`}>
            <div class="source-head">
              <strong class="source-name">{s.name}</strong>
              <span class="badge">{kindName(forms, s.kind)}</span>
            </div>
            <div class="source-where">{sourceLocation(s)}</div>
            <div class="muted">
              <span data-testid="item-count">{plural(s.item_count, "item")}</span> · last scan {formatDate(s.last_scanned_at)}
            </div>
            <KeepCurrentLine sourceId={s.id} stamp={s.last_scanned_at} />
            <ScanProgress sourceId={s.id} where={sourceLocation(s)} run={runs[s.id] ?? 0} onEnd={sources.reload} />
            <div class="actions">
              <button type="button" onClick={() => void scan([s.id])}>
                Rescan
              </button>
              <a class="button" href={`/settings/sources/${s.id}`} data-testid="edit-source">
                Edit
              </a>
              <button type="button" class="danger-outline" onClick={() => setDeleting(s)}>
                Delete
              </button>
            </div>
          </li>
        ))}
      </ul>
      {deleting && (
        <Confirm title={`Delete “${deleting.name}”?`} confirmLabel="Delete" busy={busy} onConfirm={() => void remove()} onCancel={() => setDeleting(null)}>
          <p data-testid="delete-count">
            {deleting.item_count > 0
              ? `${plural(deleting.item_count, "item")} and their watch progress leave the library.`
              : "Nothing in the library comes from it yet."}{" "}
            The files themselves are not touched.
          </p>
        </Confirm>
      )}
    </div>
  );
}
