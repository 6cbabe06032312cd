import { useState } from "preact/hooks";
import { errorText, useApp, useLoad } from "../../context";
import { Confirm } from "../../components/Confirm";
import type { Indexer, IndexerBody, TestResult } from "../../types";

const INDEXER_KINDS = [
  { id: "torznab", name: "Torznab feed" },
  { id: "prowlarr", name: "Prowlarr" },
  { id: "archive", name: "Internet Archive" },
];

// The indexers that searches ask: added, changed, switched on and off, tested and deleted here.
export function Indexers({ onChange }: { onChange: () => void }) {
  const { api } = useApp();
  const indexers = useLoad((a, signal) => a.indexers(signal), []);
  const [editing, setEditing] = useState<Indexer | "new" | null>(null);
  const [tests, setTests] = useState<Record<number, TestResult | "…">>({});
  const [deleting, setDeleting] = useState<Indexer | null>(null);
  const [error, setError] = useState("");
  const run = async (job: () => Promise<unknown>) => {
    setError("");
    try {
      await job();
      indexers.reload();
      onChange();
    } catch (e) {
      setError(errorText(e));
    }
  };
  const test = async (ix: Indexer) => {
    setTests((t) => ({ ...t, [ix.id]: "…" }));
    try {
      const r = await api.testIndexer(ix.id);
      setTests((t) => ({ ...t, [ix.id]: r }));
    } catch (e) {
      setTests((t) => ({ ...t, [ix.id]: { ok: false, error: errorText(e) } }));
    }
  };
  return (
    <section class="settings-section">
      <div class="toolbar">
        <h3>Indexers</h3>
        <button type="button" onClick={() => setEditing("new")}>
          Add indexer
        </button>
      </div>
      {indexers.error && (
        <p class="message error">
          {indexers.error.message}{" "}
          <button type="button" onClick={indexers.reload}>
            Retry
          </button>
        </p>
      )}
      {error && (
        <p class="message error" role="alert">
          {error}
        </p>
      )}
      {editing && (
        <IndexerForm
          indexer={editing === "new" ? null : editing}
          onCancel={() => setEditing(null)}
          onSave={(body) =>
            void run(async () => {
              if (editing === "new") await api.createIndexer(body as IndexerBody);
              else if (Object.keys(body).length) await api.updateIndexer(editing.id, body);
              setEditing(null);
            })
          }
        />
      )}
      {indexers.data && indexers.data.length === 0 && <p class="message">No indexers yet.</p>}
      <ul class="plain-list" data-testid="indexer-list">
        {(indexers.data ?? []).map((ix) => {
          const t = tests[ix.id];
          return (
            <li key={ix.id} class="panel" data-testid={`indexer-${ix.id}`}>
              <div class="source-head">
                <strong class="source-name">{ix.name}</strong>
                <span class="badge">{INDEXER_KINDS.find((k) => k.id === ix.kind)?.name ?? ix.kind}</span>
                {!ix.enabled && <span class="badge muted">disabled</span>}
                {ix.has_key && <span class="badge muted">API key stored</span>}
              </div>
              {ix.url && <div class="source-where">{ix.url}</div>}
              {t && <div class={t === "…" ? "muted" : t.ok ? "ok" : "warn"}>{t === "…" ? "Testing…" : t.ok ? t.message : t.error}</div>}
              <div class="actions">
                <button type="button" onClick={() => void run(() => api.updateIndexer(ix.id, { enabled: !ix.enabled }))}>
                  {ix.enabled ? "Disable" : "Enable"}
                </button>
                <button type="button" onClick={() => void test(ix)}>
                  Test
                </button>
                <button type="button" onClick={() => setEditing(ix)}>
                  Edit
                </button>
                <button type="button" class="danger-outline" onClick={() => setDeleting(ix)}>
                  Delete
                </button>
              </div>
            </li>
          );
        })}
      </ul>
      {deleting && (
        <Confirm
          title={`Delete the indexer “${deleting.name}”?`}
          confirmLabel="Delete"
          onConfirm={() => void run(() => api.deleteIndexer(deleting.id)).then(() => setDeleting(null))}
          onCancel={() => setDeleting(null)}
        >
          <p>Searches no longer ask it. Torrents it found stay.</p>
        </Confirm>
      )}
    </section>
  );
}

// Add or change an indexer; an edit sends only what changed, and an empty key field keeps the stored key.
function IndexerForm({ indexer, onSave, onCancel }: { indexer: Indexer | null; onSave: (body: Partial<IndexerBody>) => void; onCancel: () => void }) {
  const [kind, setKind] = useState(indexer?.kind ?? "torznab");
  const [name, setName] = useState(indexer?.name ?? "");
  const [url, setUrl] = useState(indexer?.url ?? "");
  const [key, setKey] = useState("");
  const submit = (e: Event) => {
    e.preventDefault();
    if (!indexer) {
      onSave({ name: name.trim(), kind, url: url.trim(), api_key: key.trim() || null, enabled: true });
      return;
    }
    const patch: Partial<IndexerBody> = {};
    if (kind !== indexer.kind) patch.kind = kind;
    if (name.trim() && name.trim() !== indexer.name) patch.name = name.trim();
    if (url.trim() !== indexer.url) patch.url = url.trim();
    if (key.trim()) patch.api_key = key.trim();
    onSave(patch);
  };
  return (
    <form class="stack panel" onSubmit={submit} data-testid="indexer-form">
      <label>
        Kind
        <select name="indexer-kind" value={kind} onChange={(e) => setKind((e.target as HTMLSelectElement).value)}>
          {INDEXER_KINDS.map((k) => (
            <option key={k.id} value={k.id}>
              {k.name}
            </option>
          ))}
        </select>
      </label>
      <label>
        Name
        <input name="indexer-name" value={name} placeholder={kind} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
      </label>
      {kind !== "archive" && (
        <label>
          {kind === "prowlarr" ? "Prowlarr address" : "Feed address"}
          <input name="indexer-url" value={url} required placeholder="http://…" onInput={(e) => setUrl((e.target as HTMLInputElement).value)} />
        </label>
      )}
      {kind !== "archive" && (
        <label>
          API key
          <input
            name="indexer-key"
            type="password"
            autoComplete="new-password"
            value={key}
            placeholder={indexer?.has_key ? "unchanged (stored)" : ""}
            onInput={(e) => setKey((e.target as HTMLInputElement).value)}
          />
        </label>
      )}
      <div class="actions">
        <button type="submit" class="primary">
          {indexer ? "Save" : "Add"}
        </button>
        <button type="button" onClick={onCancel}>
          Cancel
        </button>
      </div>
    </form>
  );
}
