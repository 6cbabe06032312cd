import { useState } from "preact/hooks";
import { useLoad } from "../../context";
import { LoadFailed } from "../../components/LoadFailed";
import { Downloads } from "./Downloads";
import { Indexers } from "./Indexers";
import { TorrentSearch } from "./TorrentSearch";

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
                <>
                  <span class="warn" data-testid="daemon-error">
                    Transmission is not reachable at <code>{s.transmission_url ?? "its address"}</code>.{" "}
                    <a href="/settings/server#transmission_url">Set its address (TRANSMISSION_URL)</a> or start transmission-daemon, then{" "}
                    <button class="link" type="button" onClick={status.reload}>
                      check again
                    </button>
                    .
                  </span>
                  {s.error && (
                    <details class="daemon-reason">
                      <summary>Why</summary>
                      {s.error}
                    </details>
                  )}
                </>
              )}
            </dd>
          </div>
          <div>
            <dt>Search</dt>
            <dd>{s.search_enabled ? `Searching with ${s.search_provider}` : "No indexer is enabled: add or enable one below to search."}</dd>
          </div>
        </dl>
      )}
      <TorrentSearch enabled={!!s?.search_enabled} onAdded={() => setAdded((n) => n + 1)} />
      <Downloads added={added} daemonDown={!!s && !s.transmission} />
      <Indexers onChange={status.reload} />
    </div>
  );
}
