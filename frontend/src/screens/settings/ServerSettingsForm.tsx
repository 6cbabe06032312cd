import { useEffect, useState } from "preact/hooks";
import { ApiError } from "../../api";
import { errorText, useApp, useLoad } from "../../context";
import { LoadFailed } from "../../components/LoadFailed";
import type { ServerSettings, SettingEntry } from "../../types";

type FieldType = "text" | "address" | "secret" | "number" | "switch" | "choice";

interface Field {
  name: string;
  label: string;
  type: FieldType;
  hint?: string;
}

interface Group {
  id: string;
  title: string;
  fields: Field[];
}

// The form's groups; each field's input has the setting's name as its id, so other screens link to it
// (/settings/server#transmission_url).
const GROUPS: Group[] = [
  {
    id: "settings-metadata",
    title: "Metadata",
    fields: [
      { name: "tmdb_api_key", label: "TMDB API key", type: "secret", hint: "Checked with TMDB when saved." },
      { name: "tmdb_base", label: "TMDB address", type: "address", hint: "For a mirror or a proxy." },
      { name: "tmdb_language", label: "Metadata language", type: "text", hint: "A language tag such as en-US." },
    ],
  },
  {
    id: "settings-torrents",
    title: "Torrents",
    fields: [
      { name: "transmission_url", label: "Transmission address", type: "address" },
      { name: "transmission_username", label: "Transmission user name", type: "text" },
      { name: "transmission_password", label: "Transmission password", type: "secret" },
    ],
  },
  {
    id: "settings-cloud",
    title: "Cloud",
    fields: [
      { name: "openlist_url", label: "Cloud bridge address", type: "address" },
      { name: "cloud_base", label: "Account relay address", type: "address" },
    ],
  },
  {
    id: "settings-library",
    title: "Library",
    fields: [
      { name: "rescan_minutes", label: "Rescan every (minutes)", type: "number", hint: "0 turns scheduled rescans off." },
      { name: "watch", label: "Watch local folders for changes", type: "switch" },
    ],
  },
  {
    id: "settings-playback",
    title: "Playback",
    fields: [
      { name: "transcode_preset", label: "Transcode speed preset", type: "choice" },
      { name: "transcode_crf", label: "Transcode quality (CRF)", type: "number", hint: "Lower is better and larger; 23 is the usual." },
      { name: "intro_seconds", label: "Intro length (seconds)", type: "number", hint: "Where “Skip intro” jumps to when a file has no chapter for it." },
    ],
  },
];

const FIELDS = GROUPS.flatMap((g) => g.fields);

type Draft = Record<string, string | boolean>;

function draftOf(settings: Record<string, SettingEntry>): Draft {
  const draft: Draft = {};
  for (const f of FIELDS) {
    const entry = settings[f.name];
    if (!entry) continue;
    if (f.type === "secret") draft[f.name] = "";
    else if (f.type === "switch") draft[f.name] = entry.value === true;
    else draft[f.name] = entry.value === null || entry.value === undefined ? "" : String(entry.value);
  }
  return draft;
}

// Only what the user changed, in the shape the server takes: an emptied field goes back to its default.
export function changesOf(settings: Record<string, SettingEntry>, draft: Draft, clearing: Set<string>): Record<string, unknown> {
  const changes: Record<string, unknown> = {};
  for (const f of FIELDS) {
    const entry = settings[f.name];
    if (!entry || entry.locked) continue;
    const value = draft[f.name];
    if (f.type === "secret") {
      if (clearing.has(f.name)) changes[f.name] = null;
      else if (typeof value === "string" && value.trim()) changes[f.name] = value.trim();
    } else if (f.type === "switch") {
      if (value !== (entry.value === true)) changes[f.name] = value;
    } else {
      const text = String(value ?? "").trim();
      const before = entry.value === null ? "" : String(entry.value);
      if (text === before) continue;
      if (!text) changes[f.name] = null;
      // A number the browser cannot read goes as typed, so the server names what is wrong with it.
      else if (f.type === "number") changes[f.name] = Number.isFinite(Number(text)) ? Number(text) : text;
      else changes[f.name] = text;
    }
  }
  return changes;
}

// The server names the field first in each of its messages ("tmdb_base must be …").
export function fieldErrors(detail: string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const part of detail.split("; ")) {
    const name = part.split(" ", 1)[0];
    if (FIELDS.some((f) => f.name === name)) out[name] = part;
  }
  return out;
}

function secretState(entry: SettingEntry): string {
  if (!entry.set) return "not set";
  return entry.last4 ? `set, ends in ${entry.last4}` : "set";
}

// Settings → Server's editable settings: grouped, locked where the environment sets them, saved together.
export function ServerSettingsForm({ onSaved }: { onSaved?: () => void }) {
  const { api } = useApp();
  const loaded = useLoad((a, signal) => a.settings(signal), []);
  const [current, setCurrent] = useState<ServerSettings | null>(null);
  const [draft, setDraft] = useState<Draft>({});
  const [clearing, setClearing] = useState<Set<string>>(new Set());
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [message, setMessage] = useState("");
  const [keyCheck, setKeyCheck] = useState<ServerSettings["tmdb_key_check"]>(undefined);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    if (!loaded.data) return;
    setCurrent(loaded.data);
    setDraft(draftOf(loaded.data.settings));
  }, [loaded.data]);

  // A link to one field (/settings/server#transmission_url) lands on it once the form is there.
  const ready = current !== null;
  useEffect(() => {
    if (!ready || !location.hash) return;
    let id = location.hash.slice(1);
    try {
      id = decodeURIComponent(id);
    } catch {
      // A hash that is no valid escape names no field; taken as it stands.
    }
    const target = document.getElementById(id);
    if (target) {
      target.scrollIntoView({ block: "center" });
      target.focus();
    }
  }, [ready]);

  if (!current) {
    return (
      <section class="settings-section" aria-labelledby="server-settings-title">
        <h3 id="server-settings-title">Settings</h3>
        <LoadFailed error={loaded.error} onRetry={loaded.reload} />
        {!loaded.error && <p class="message">Loading settings…</p>}
      </section>
    );
  }
  const settings = current.settings;
  const set = (name: string, value: string | boolean) => setDraft((d) => ({ ...d, [name]: value }));
  const toggleClear = (name: string) =>
    setClearing((c) => {
      const next = new Set(c);
      if (next.has(name)) next.delete(name);
      else next.add(name);
      return next;
    });

  const save = async (e: Event) => {
    e.preventDefault();
    const changes = changesOf(settings, draft, clearing);
    setErrors({});
    setKeyCheck(undefined);
    if (!Object.keys(changes).length) {
      setMessage("Nothing to save: no setting was changed.");
      return;
    }
    setSaving(true);
    setMessage("");
    try {
      const answer = await api.saveSettings(changes);
      setCurrent(answer);
      setDraft(draftOf(answer.settings));
      setClearing(new Set());
      setKeyCheck(answer.tmdb_key_check);
      setMessage("Saved.");
      onSaved?.();
    } catch (error) {
      const byField = error instanceof ApiError && error.status === 422 ? fieldErrors(error.detail) : {};
      setErrors(byField);
      setMessage(Object.keys(byField).length ? "Not saved: see the fields marked below." : `Not saved: ${errorText(error)}`);
    } finally {
      setSaving(false);
    }
  };

  const control = (f: Field, entry: SettingEntry) => {
    const described = [`${f.name}-note`, errors[f.name] ? `${f.name}-error` : ""].filter(Boolean).join(" ");
    const common = { id: f.name, name: f.name, disabled: entry.locked, "aria-describedby": described, "aria-invalid": errors[f.name] ? true : undefined };
    const text = String(draft[f.name] ?? "");
    switch (f.type) {
      case "switch":
        return <input type="checkbox" {...common} checked={draft[f.name] === true} onChange={(e) => set(f.name, (e.target as HTMLInputElement).checked)} />;
      case "choice":
        return (
          <select {...common} value={text} onChange={(e) => set(f.name, (e.target as HTMLSelectElement).value)}>
            {(entry.choices ?? [text]).map((choice) => (
              <option key={choice} value={choice}>
                {choice}
              </option>
            ))}
          </select>
        );
      case "secret":
        return (
          <input
            type="password"
            autoComplete="new-password"
            {...common}
            value={text}
            disabled={entry.locked || clearing.has(f.name)}
            placeholder={entry.set ? "leave empty to keep it" : ""}
            onInput={(e) => set(f.name, (e.target as HTMLInputElement).value)}
          />
        );
      case "number":
        return <input type="text" inputMode="decimal" {...common} value={text} onInput={(e) => set(f.name, (e.target as HTMLInputElement).value)} />;
      default:
        return (
          <input
            type={f.type === "address" ? "url" : "text"}
            {...common}
            value={text}
            placeholder={f.type === "address" ? "http://…" : ""}
            onInput={(e) => set(f.name, (e.target as HTMLInputElement).value)}
          />
        );
    }
  };

  return (
    <form class="settings-section stack" onSubmit={(e) => void save(e)} noValidate data-testid="server-settings" aria-labelledby="server-settings-title">
      <h3 id="server-settings-title">Settings</h3>
      <p class="hint">Changes take effect at once, without a restart. A setting the server's environment sets is shown locked.</p>
      {GROUPS.map((group) => (
        <fieldset key={group.id} id={group.id} class="panel stack">
          <legend>{group.title}</legend>
          {group.fields.map((f) => {
            const entry = settings[f.name];
            if (!entry) return null;
            return (
              <div key={f.name} class="setting-field" data-testid={`setting-${f.name}`}>
                <label for={f.name}>{f.label}</label>
                {control(f, entry)}
                <div id={`${f.name}-note`} class="hint">
                  {entry.locked ? (
                    <span data-testid={`locked-${f.name}`}>
                      set by the environment (<code>{entry.variable}</code>)
                    </span>
                  ) : (
                    f.hint
                  )}
                  {f.type === "secret" && (
                    <>
                      {" "}
                      <span data-testid={`secret-${f.name}`}>{clearing.has(f.name) ? "will be cleared when saved" : secretState(entry)}</span>
                    </>
                  )}
                </div>
                {f.type === "secret" && !entry.locked && entry.set && (
                  <button type="button" aria-pressed={clearing.has(f.name)} onClick={() => toggleClear(f.name)}>
                    {clearing.has(f.name) ? "Keep it" : "Clear"}
                  </button>
                )}
                {f.name === "tmdb_api_key" && (
                  <p role="status" data-testid="tmdb-key-check" class={keyCheck ? (keyCheck.result === "accepted" ? "ok" : "warn") : "hint"}>
                    {keyCheck?.message ?? ""}
                  </p>
                )}
                {errors[f.name] && (
                  <p id={`${f.name}-error`} class="message error" data-testid={`error-${f.name}`}>
                    {errors[f.name]}
                  </p>
                )}
              </div>
            );
          })}
        </fieldset>
      ))}
      <div class="actions">
        <button type="submit" class="primary" disabled={saving}>
          {saving ? "Saving…" : "Save settings"}
        </button>
        <span role="status" data-testid="settings-message">
          {message}
        </span>
      </div>
    </form>
  );
}
