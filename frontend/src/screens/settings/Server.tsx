import { TokenRequired } from "../../api";
import { useApp, useLoad } from "../../context";
import { LoadFailed } from "../../components/LoadFailed";
import { ServerFacts } from "./ServerFacts";
import { ServerSettingsForm } from "./ServerSettingsForm";

// What the server can do now, and what to change when it cannot.
export function ServerSettings() {
  const { api } = useApp();
  const health = useLoad((a, signal) => a.health(signal).then(() => true), []);
  const config = useLoad((a, signal) => a.config(signal), []);
  const auth = useLoad((a, signal) => a.auth(signal), []);
  const token = api.tokens.get();
  const c = config.data;
  const error = config.error ?? (health.error && !(health.error instanceof TokenRequired) ? health.error : null);
  return (
    <div>
      <h2>Server</h2>
      <LoadFailed error={error} onRetry={() => (health.reload(), config.reload())} />
      {!c && !error && <p class="message">Loading…</p>}
      {c && (
        <dl class="facts-list" data-testid="server-facts">
          <div>
            <dt>Health</dt>
            <dd data-testid="health">{health.data ? <span class="ok">Running</span> : health.error ? <span class="warn">Not answering</span> : "…"}</dd>
          </div>
          <div>
            <dt>Metadata lookups</dt>
            <dd data-testid="metadata">
              {c.tmdb_enabled ? (
                <span class="ok">On: titles, artwork and cast come from TMDB</span>
              ) : (
                <>
                  <span class="warn">Off: films and shows are shown by their file names.</span>
                  <br />
                  <a href="#tmdb_api_key">Add a TMDB key below</a> (or set <code>TMDB_API_KEY</code> in the server's environment)
                  {auth.data?.cloud ? (
                    <>
                      , or <a href="/settings/account">sign in</a> to use the account's lookups
                    </>
                  ) : null}
                  .
                </>
              )}
            </dd>
          </div>
          <div>
            <dt>Transcoding</dt>
            <dd data-testid="transcode">
              {c.transcode_available ? (
                <span class="ok">Available: files browsers cannot play are converted on the fly</span>
              ) : (
                <span class="warn">
                  Not available: install ffmpeg on the server (or set <code>FFMPEG_BIN</code>); until then only browser-friendly files play.
                </span>
              )}
            </dd>
          </div>
          <div>
            <dt>Access token</dt>
            <dd data-testid="access-token">
              {token
                ? "This browser keeps an access token for this server and sends it with every request."
                : "This browser holds no access token. From the home network none is needed; through the internet the server asks for the one set in OBREL_ACCESS_TOKEN."}
              {token && (
                <>
                  {" "}
                  <button
                    type="button"
                    onClick={() => {
                      api.tokens.set("");
                      location.reload();
                    }}
                  >
                    Forget it
                  </button>
                </>
              )}
            </dd>
          </div>
        </dl>
      )}
      <ServerFacts />
      <ServerSettingsForm onSaved={config.reload} />
    </div>
  );
}
