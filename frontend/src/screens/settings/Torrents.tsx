import { useEffect, useState } from "preact/hooks";
import { TokenRequired } from "../../api";
import { errorText, useApp, useLoad, usePoll } from "../../context";
import { Confirm } from "../../components/Confirm";
import { formatBytes, formatEta, formatSpeed } from "../../format";
import type { Indexer, IndexerBody, Media, SearchResult, TestResult, Torrent } from "../../types";
import { displayTitle } from "../../urls";
import { LoadFailed } from "../../components/LoadFailed";

// Torrents and the indexers that find them: the daemon's state, a search that adds, the downloads as
// they run, and the library items that can play while they download.
export function TorrentsSettings() {
  const status = useLoad((a, signal) => a.torrentStatus(signal), []);
  const [added, setAdded] = useState(0);
  const s = status.data;
  return (
    <div>
      <h2>Torrents</h2>
      <LoadFailed error={status.error} onRetry={status.reload} />
      {!s && !status.error && <p class="message">Loading…</p>}
      {s && (
        <dl class="facts-list" data-testid="torrent-status">
          <div>
            <dt>Transmission</dt>
            <dd>
              {s.transmission ? (
                <span class="ok">
                  Connected, version {s.transmission.version}; downloads go to <code>{s.transmission.download_dir}</code>
                </span>
              ) : (
                <span class="warn" data-testid="daemon-error">
                  Transmission cannot be reached: {s.error}. Start transmission-daemon on the server, or set <code>TRANSMISSION_URL</code> to its RPC address,
                  then <button class="link" type="button" onClick={status.reload}>check again</button>.
                </span>
              )}
            </dd>
          </div>
          <div>
            <dt>Search</dt>
            <dd>{s.search_enabled ? `Searching with ${s.search_provider}` : "No indexer is enabled: add or enable one below to search."}</dd>
          </div>
        </dl>
      )}
      <Search enabled={!!s?.search_enabled} onAdded={() => setAdded((n) => n + 1)} />
      <Downloads added={added} />
      <Indexers onChange={status.reload} />
    </div>
  );
}

function Search({ enabled, onAdded }: { enabled: boolean; onAdded: () => void }) {
  const { api, needToken } = useApp();
  const [q, setQ] = useState("");
  const [results, setResults] = useState<SearchResult[] | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [addedLinks, setAddedLinks] = useState<Record<string, string>>({});

  const fail = (e: unknown) => {
    if (e instanceof TokenRequired) needToken();
    setError(errorText(e));
  };
  const search = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError("");
    try {
      setResults(await api.searchTorrents(q.trim()));
    } catch (err) {
      setResults(null);
      fail(err);
    } finally {
      setBusy(false);
    }
  };
  const add = async (r: SearchResult) => {
    setError("");
    setAddedLinks((m) => ({ ...m, [r.link]: "Adding…" }));
    try {
      const t = await api.addTorrent(r.link);
      setAddedLinks((m) => ({ ...m, [r.link]: `Added as “${t.name}”` }));
      onAdded();
    } catch (err) {
      setAddedLinks((m) => ({ ...m, [r.link]: "" }));
      fail(err);
    }
  };

  return (
    <section class="settings-section">
      <h3>Search</h3>
      <form class="toolbar" onSubmit={search} role="search">
        <input type="search" name="q" aria-label="Search torrents" placeholder={enabled ? "Title, year…" : "Enable an indexer to search"} value={q} onInput={(e) => setQ((e.target as HTMLInputElement).value)} />
        <button type="submit" class="primary" disabled={busy || q.trim().length < 2}>
          Search
        </button>
      </form>
      {error && (
        <p class="message error" role="alert">
          {error}
        </p>
      )}
      {busy && <p class="message">Searching…</p>}
      {results && results.length === 0 && <p class="message">Nothing found for “{q.trim()}”.</p>}
      {results && results.length > 0 && (
        <ul class="plain-list" data-testid="search-results">
          {results.map((r) => (
            <li key={r.link} class="panel row-line">
              <div class="grow">
                <div class="source-name">{r.title}</div>
                <div class="muted">
                  {formatBytes(r.size)} · {r.seeders} seeders{r.indexer ? ` · ${r.indexer}` : ""}
                </div>
                {addedLinks[r.link] && <div class="ok">{addedLinks[r.link]}</div>}
              </div>
              <button type="button" disabled={!!addedLinks[r.link]} onClick={() => void add(r)}>
                Add
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function Downloads({ added }: { added: number }) {
  const { api, needToken } = useApp();
  const torrents = usePoll((a, signal) => a.torrents(signal), [], 2000);
  const items = usePoll((a, signal) => a.movies(undefined, signal).then((list) => list.filter((m) => m.downloading)), [], 5000);
  // A torrent added by the search shows up at once rather than at the next tick.
  const reloadTorrents = torrents.reload;
  const reloadItems = items.reload;
  useEffect(() => {
    if (added > 0) {
      reloadTorrents();
      reloadItems();
    }
  }, [added, reloadTorrents, reloadItems]);
  const [removing, setRemoving] = useState<Torrent | null>(null);
  const [withData, setWithData] = useState(false);
  const [error, setError] = useState("");
  const remove = async () => {
    if (!removing) return;
    try {
      await api.removeTorrent(removing.id, withData);
      torrents.reload();
    } catch (e) {
      if (e instanceof TokenRequired) needToken();
      setError(errorText(e));
    } finally {
      setRemoving(null);
      setWithData(false);
    }
  };
  const list = torrents.data ?? [];
  return (
    <section class="settings-section">
      <h3>Downloads</h3>
      {torrents.error && (
        <p class="message error" role="alert">
          {torrents.error.message}{" "}
          {!torrents.polling && (
            <button type="button" onClick={torrents.reload}>
              Retry
            </button>
          )}
        </p>
      )}
      {error && <p class="message error">{error}</p>}
      {torrents.data && list.length === 0 && <p class="message">No torrents. Search above and add one.</p>}
      <ul class="plain-list" data-testid="torrent-list">
        {list.map((t) => (
          <li key={t.id} class="panel" data-testid={`torrent-${t.id}`}>
            <div class="source-head">
              <strong class="source-name grow">{t.name}</strong>
              <span class="badge">{t.status}</span>
            </div>
            <div class="progress" role="progressbar" aria-label={`${t.name} downloaded`} aria-valuenow={t.progress} aria-valuemin={0} aria-valuemax={100}>
              <span style={{ width: `${t.progress}%` }} />
            </div>
            <div class="muted">
              {t.progress.toFixed(1)}% of {formatBytes(t.size)} · {formatSpeed(t.rate_down)} · {t.peers} peers · {formatEta(t.eta)} left
            </div>
            {t.error && <div class="warn">{t.error}</div>}
            <div class="actions">
              <button type="button" class="danger-outline" onClick={() => setRemoving(t)}>
                Remove
              </button>
            </div>
          </li>
        ))}
      </ul>
      {items.data && items.data.length > 0 && (
        <>
          <h3>Playing while downloading</h3>
          <ul class="plain-list">
            {items.data.map((m) => (
              <DownloadingItem key={m.id} item={m} />
            ))}
          </ul>
        </>
      )}
      {removing && (
        <Confirm title={`Remove “${removing.name}”?`} confirmLabel={withData ? "Remove with data" : "Remove"} onConfirm={() => void remove()} onCancel={() => setRemoving(null)}>
          <p>The download stops. Its library entries stay until the next scan of their folder.</p>
          <label class="check">
            <input type="checkbox" name="delete_data" checked={withData} onChange={(e) => setWithData((e.target as HTMLInputElement).checked)} /> Also delete the downloaded
            files
          </label>
        </Confirm>
      )}
    </section>
  );
}

// The piece map of a downloading item as a bar: what is on disk, and how much plays from the start.
function DownloadingItem({ item }: { item: Media }) {
  const map = usePoll((a, signal) => a.pieceMap(item.id, signal), [item.id], 3000, (m) => !m.complete);
  const m = map.data;
  return (
    <li class="panel" data-testid={`downloading-${item.id}`}>
      <strong>{displayTitle(item)}</strong>
      {map.error && <span class="warn">{map.error.message}</span>}
      {m && (
        <>
          <div class="piecemap" role="img" aria-label={`Pieces on disk: ${m.progress.toFixed(1)}%, ${formatBytes(m.streamable_bytes)} playable from the start`} data-testid="piecemap">
            {m.buckets.map((b, i) => (
              <span key={i} style={{ opacity: 0.15 + 0.85 * b }} />
            ))}
          </div>
          <div class="muted">
            {m.progress.toFixed(1)}% on disk · {formatBytes(m.streamable_bytes)} playable from the start · {formatSpeed(m.rate_down)} ·{" "}
            {m.peers} peers · {formatEta(m.eta)} left
          </div>
        </>
      )}
      <div class="actions">
        <a class="button primary" href={`/play/${item.id}`}>
          Play while downloading
        </a>
      </div>
    </li>
  );
}

const INDEXER_KINDS = [
  { id: "torznab", name: "Torznab feed" },
  { id: "prowlarr", name: "Prowlarr" },
  { id: "archive", name: "Internet Archive" },
];

function Indexers({ onChange }: { onChange: () => void }) {
  const { api, needToken } = useApp();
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
      if (e instanceof TokenRequired) needToken();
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
