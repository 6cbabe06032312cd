import { useState } from "preact/hooks";
import { signInErrorText } from "../../authErrors";
import { errorText, useApp, useLoad } from "../../context";
import { formatDate } from "./Sources";
import { LoadFailed } from "../../components/LoadFailed";

// The household's sign-in on this server: every device that reaches the server adopts it.
export function AccountSettings() {
  const { api } = useApp();
  const auth = useLoad((a, signal) => a.auth(signal), []);
  const [email, setEmail] = useState("");
  const [code, setCode] = useState("");
  const [sent, setSent] = useState(false);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  const act = async (step: "start" | "verify" | "signout") => {
    setBusy(true);
    setError("");
    try {
      if (step === "start") {
        await api.startSignIn(email.trim());
        setSent(true);
      } else if (step === "verify") {
        await api.verifySignIn(email.trim(), code.trim());
        setSent(false);
        setCode("");
        auth.reload();
      } else {
        await api.signOut();
        auth.reload();
      }
    } catch (e) {
      setError(step === "signout" ? errorText(e) : signInErrorText(e, step));
    } finally {
      setBusy(false);
    }
  };

  const a = auth.data;
  return (
    <div>
      <h2>Account</h2>
      <LoadFailed error={auth.error} onRetry={auth.reload} />
      {!a && !auth.error && <p class="message">Loading…</p>}
      {a && !a.signed_in && !a.cloud && (
        <p class="message" data-testid="no-cloud">
          This server has no account service configured. Set <code>OBREL_CLOUD_BASE</code> in its environment to let the household sign in once, here, for every
          device.
        </p>
      )}
      {a?.signed_in && (
        <div data-testid="signed-in">
          <p>
            Signed in as <strong>{a.user?.email ?? a.user?.name ?? "this account"}</strong>
            {a.since ? <span class="muted"> since {formatDate(a.since)}</span> : null}.
          </p>
          <p class="muted">Every device that reaches this server uses this account.</p>
          <button type="button" disabled={busy} onClick={() => void act("signout")}>
            Sign out
          </button>
        </div>
      )}
      {a && !a.signed_in && a.cloud && (
        <form
          class="stack"
          data-testid="sign-in"
          onSubmit={(e) => {
            e.preventDefault();
            void act(sent ? "verify" : "start");
          }}
        >
          <p class="muted">Sign in once on the server; phones, TVs and browsers that reach it follow.</p>
          <label>
            E-mail
            <input type="email" name="email" required value={email} disabled={sent} autoComplete="email" onInput={(e) => setEmail((e.target as HTMLInputElement).value)} />
          </label>
          {sent && (
            <label>
              Code from the e-mail
              <input name="code" required value={code} autoComplete="one-time-code" inputMode="numeric" onInput={(e) => setCode((e.target as HTMLInputElement).value)} />
            </label>
          )}
          <div class="actions">
            <button type="submit" class="primary" disabled={busy || !email.trim() || (sent && !code.trim())}>
              {sent ? "Sign in" : "Send code"}
            </button>
            {sent && (
              <button
                type="button"
                onClick={() => {
                  setSent(false);
                  setCode("");
                  setError("");
                }}
              >
                Use another address
              </button>
            )}
          </div>
          {sent && !error && <p class="message ok" role="status">A code is on its way to {email.trim()}.</p>}
        </form>
      )}
      {error && (
        <p class="message error" role="alert" data-testid="account-error">
          {error}
        </p>
      )}
    </div>
  );
}
