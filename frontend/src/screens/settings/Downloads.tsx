import { useEffect, useState } from "preact/hooks";
import { errorText, useApp, usePoll } from "../../context";
import { Confirm } from "../../components/Confirm";
import { formatBytes, formatEta, formatSpeed } from "../../format";
import type { Media, Torrent } from "../../types";
import { displayTitle } from "../../urls";

// The daemon's torrents as they run, and the library items that can play while they download.
// `daemonDown`: the screen says already that the daemon cannot be reached, so its reason is not repeated here.
export function Downloads({ added, daemonDown = false }: { added: number; daemonDown?: boolean }) {
  const { api } = useApp();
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
      {torrents.error && daemonDown && <p class="message">Downloads show here once Transmission is reachable.</p>}
      {torrents.error && !daemonDown && (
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
