import { useMemo, useState } from "preact/hooks";
import { errorText, useApp } from "../context";
import { buildCreateBody, buildPatch, findDuplicate, type FormValues, type KindForm, missingFields, valuesFromSource } from "../sourceForm";
import type { Source, TestResult } from "../types";

export type EditorMode = { kind: "new" } | { kind: "edit"; source: Source };

// One form for adding or changing a source, built from the server's kinds. Testing a new source asks
// the server to try it without storing it; saving refuses a place that a source reads already.
export function SourceEditor({
  forms,
  sources,
  mode,
  submitLabel,
  initialName = "",
  onSaved,
  onCancel,
}: {
  forms: KindForm[];
  sources: Source[];
  mode: EditorMode;
  submitLabel: string;
  initialName?: string;
  onSaved: (source: Source, created: boolean) => void;
  // Given, the form has a Cancel button, and Escape in it cancels too.
  onCancel?: () => void;
}) {
  const { api } = useApp();
  const editing = mode.kind === "edit" ? mode.source : null;
  const startKind = editing ? (editing.kind === "ftps" ? "ftp" : editing.kind) : forms[0]?.id;
  const [kind, setKind] = useState(startKind);
  const form = forms.find((f) => f.id === kind) ?? forms[0];
  const [name, setName] = useState(editing?.name ?? initialName);
  const [values, setValues] = useState<FormValues>(() => (editing && form ? valuesFromSource(form, editing) : {}));
  const [test, setTest] = useState<TestResult | null>(null);
  const [error, setError] = useState("");
  const [duplicate, setDuplicate] = useState<Source | null>(null);
  const [busy, setBusy] = useState(false);
  const idBase = useMemo(() => `src-${Math.random().toString(36).slice(2, 8)}`, []);

  if (!form) return <p class="message error">The server offers no source kinds.</p>;

  const set = (field: string, value: string | boolean) => {
    setValues((v) => ({ ...v, [field]: value }));
    setTest(null);
    setDuplicate(null);
  };
  const missing = missingFields(form, values);

  const runTest = async () => {
    setBusy(true);
    setError("");
    setTest(null);
    try {
      setTest(editing ? await api.testSource(editing.id) : await api.testUnsavedSource(buildCreateBody(form, name, values)));
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const save = async (e: Event) => {
    e.preventDefault();
    setError("");
    setDuplicate(null);
    if (missing.length) {
      setError(`Fill in: ${missing.join(", ")}.`);
      return;
    }
    setBusy(true);
    try {
      if (editing) {
        const patch = buildPatch(form, editing, name, values);
        onSaved(Object.keys(patch).length ? await api.updateSource(editing.id, patch) : editing, false);
      } else {
        const body = buildCreateBody(form, name, values);
        const same = findDuplicate(sources, body);
        if (same) {
          setDuplicate(same);
          return;
        }
        onSaved(await api.createSource(body), true);
      }
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <form
      class="source-form"
      onSubmit={save}
      data-testid="source-form"
      onKeyDown={(e) => {
        if (e.key !== "Escape" || !onCancel || e.defaultPrevented) return;
        e.preventDefault();
        onCancel();
      }}
    >
      {!editing && forms.length > 1 && (
        <label>
          Kind
          <select
            name="kind"
            value={kind}
            onChange={(e) => {
              setKind((e.target as HTMLSelectElement).value);
              setValues({});
              setTest(null);
              setDuplicate(null);
            }}
          >
            {forms.map((f) => (
              <option key={f.id} value={f.id}>
                {f.name}
              </option>
            ))}
          </select>
        </label>
      )}
      <label>
        Name
        <input name="name" value={name} placeholder={form.name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
      </label>
      {form.fields.map((f) => {
        const id = `${idBase}-${f.name}`;
        const secretKept = editing && f.type === "password" && (f.name === "token" ? editing.has_token : editing.has_password);
        if (f.type === "checkbox")
          return (
            <label key={f.name} class="check">
              <input
                type="checkbox"
                name={f.name}
                checked={values[f.name] === true}
                disabled={!!editing && f.name === "tls"}
                onChange={(e) => set(f.name, (e.target as HTMLInputElement).checked)}
              />
              {f.label}
            </label>
          );
        return (
          <label key={f.name} for={id}>
            <span>
              {f.label}
              {f.required && <span class="req"> (required)</span>}
            </span>
            <input
              id={id}
              name={f.name}
              type={f.type === "number" ? "number" : f.type === "password" ? "password" : "text"}
              inputMode={f.type === "url" ? "url" : undefined}
              autoComplete={f.type === "password" ? "new-password" : "off"}
              placeholder={secretKept ? "unchanged (stored)" : f.placeholder}
              value={String(values[f.name] ?? "")}
              onInput={(e) => set(f.name, (e.target as HTMLInputElement).value)}
            />
            {f.help && <small class="help">{f.help}</small>}
            {f.config && editing && <small class="help">Kept as stored unless you type a new value.</small>}
          </label>
        );
      })}
      <div class="actions">
        {/* A stored source is tested as saved: its secrets never come back to the form to test with. */}
        <button type="button" onClick={runTest} disabled={busy || (!editing && missing.length > 0)}>
          {editing ? "Test saved settings" : "Test"}
        </button>
        <button type="submit" class="primary" disabled={busy}>
          {submitLabel}
        </button>
        {onCancel && (
          <button type="button" onClick={onCancel}>
            Cancel
          </button>
        )}
      </div>
      {test && (
        <p class={`message ${test.ok ? "ok" : "error"}`} data-testid="test-result" role="status">
          {test.ok ? test.message || "Reachable" : test.error}
        </p>
      )}
      {duplicate && (
        <p class="message error" role="alert" data-testid="duplicate">
          This place is already in the library as{" "}
          <a href={`/settings/sources/${duplicate.id}`}>{duplicate.name}</a>.
        </p>
      )}
      {error && (
        <p class="message error" role="alert">
          {error}
        </p>
      )}
    </form>
  );
}
