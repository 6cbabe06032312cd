import { useState } from "preact/hooks";
import { errorText, useApp, useLoad } from "../../context";
import type { CloudField, CloudStatus, Source } from "../../types";

// A field's options as the bridge lists them: one text with the choices separated by commas.
function fieldOptions(field: CloudField): string[] {
  return field.options
    .split(",")
    .map((o) => o.trim())
    .filter(Boolean);
}

// The form that mounts a drive: the provider, the fields the bridge asks for it, and a folder inside it.
export function AddDrive({ status, onAdded, onCancel }: { status: CloudStatus; onAdded: (source: Source) => void; onCancel: () => void }) {
  const { api } = useApp();
  const [provider, setProvider] = useState(status.providers[0]?.id ?? "");
  const fields = useLoad((a, signal) => (provider ? a.cloudFields(provider, signal) : Promise.resolve({ fields: [] as CloudField[] })), [provider]);
  const [name, setName] = useState("");
  const [subfolder, setSubfolder] = useState("");
  const [values, setValues] = useState<Record<string, string>>({});
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const chosen = status.providers.find((p) => p.id === provider);
  const valueOf = (f: CloudField) => values[f.name] ?? f.default ?? "";

  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setError("");
    try {
      const filled: Record<string, string> = {};
      for (const f of fields.data?.fields ?? []) if (valueOf(f)) filled[f.name] = valueOf(f);
      const answer = await api.addCloud({ provider, name: name.trim() || chosen?.name || provider, fields: filled, subfolder: subfolder.trim() });
      onAdded(answer.source);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form class="stack panel" onSubmit={submit} data-testid="drive-form">
      <label>
        Provider
        <select
          name="provider"
          value={provider}
          onChange={(e) => {
            setProvider((e.target as HTMLSelectElement).value);
            setValues({});
          }}
        >
          {status.providers.map((p) => (
            <option key={p.id} value={p.id}>
              {p.name}
            </option>
          ))}
        </select>
        {chosen?.note && <small class="help">{chosen.note}</small>}
      </label>
      <label>
        Name
        <input name="drive-name" value={name} placeholder={chosen?.name} required onInput={(e) => setName((e.target as HTMLInputElement).value)} />
      </label>
      {fields.loading && <p class="message">Loading the provider's fields…</p>}
      {fields.error && <p class="message error">{fields.error.message}</p>}
      {(fields.data?.fields ?? []).map((f) => {
        const options = fieldOptions(f);
        const set = (v: string) => setValues((vals) => ({ ...vals, [f.name]: v }));
        return (
          <label key={f.name}>
            <span>
              {f.name.replace(/_/g, " ")}
              {f.required && <span class="req"> (required)</span>}
            </span>
            {options.length > 0 || f.type === "select" ? (
              <select name={`field-${f.name}`} value={valueOf(f)} onChange={(e) => set((e.target as HTMLSelectElement).value)}>
                {!f.required && <option value="">—</option>}
                {options.map((o) => (
                  <option key={o} value={o}>
                    {o}
                  </option>
                ))}
              </select>
            ) : f.type === "bool" ? (
              <select name={`field-${f.name}`} value={valueOf(f)} onChange={(e) => set((e.target as HTMLSelectElement).value)}>
                <option value="">—</option>
                <option value="true">yes</option>
                <option value="false">no</option>
              </select>
            ) : (
              <input
                name={`field-${f.name}`}
                type={f.secret ? "password" : f.type === "number" ? "number" : "text"}
                autoComplete={f.secret ? "new-password" : "off"}
                required={f.required}
                value={valueOf(f)}
                onInput={(e) => set((e.target as HTMLInputElement).value)}
              />
            )}
            {f.help && <small class="help">{f.help}</small>}
          </label>
        );
      })}
      <label>
        Folder inside the drive (optional)
        <input name="subfolder" value={subfolder} placeholder="Movies" onInput={(e) => setSubfolder((e.target as HTMLInputElement).value)} />
      </label>
      <div class="actions">
        <button type="submit" class="primary" disabled={busy || !provider}>
          {busy ? "Connecting…" : "Add drive"}
        </button>
        <button type="button" onClick={onCancel}>
          Cancel
        </button>
      </div>
      {error && (
        <p class="message error" role="alert">
          {error}
        </p>
      )}
    </form>
  );
}
