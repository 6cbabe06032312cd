import { useState } from "preact/hooks";
import { errorText, useApp } from "../../context";
import { formatBytes } from "../../format";
import type { SearchResult } from "../../types";

// A search through the enabled indexers; each result can be added to the daemon as it is.
export function TorrentSearch({ enabled, onAdded }: { enabled: boolean; onAdded: () => void }) {
  const { api } = useApp();
  const [q, setQ] = useState("");
  const [results, setResults] = useState<SearchResult[] | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const [addedLinks, setAddedLinks] = useState<Record<string, string>>({});

  const search = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError("");
    try {
      setResults(await api.searchTorrents(q.trim()));
    } catch (err) {
      setResults(null);
      setError(errorText(err));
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
      setError(errorText(err));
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
