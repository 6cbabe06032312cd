// The source forms, built from the server's list of kinds: which fields each kind asks for, how the
// typed values become a create body or a partial update, where a source reads, and whether a new
// source repeats one that exists. Pure functions, so that every rule here is tested without a browser.
import type { ScanStatus, Source, SourceBody, SourceKinds } from "./types";

export type FieldType = "text" | "password" | "number" | "checkbox" | "url";

export interface FieldDef {
  name: string;
  label: string;
  type: FieldType;
  placeholder?: string;
  help?: string;
  // Read by the server from the source's settings object rather than a column of its own.
  config?: boolean;
  required?: boolean;
}

export interface KindForm {
  id: string;
  name: string;
  library: boolean;
  fields: FieldDef[];
}

export type FormValues = Record<string, string | boolean>;

const FIELDS: Record<string, Omit<FieldDef, "name">> = {
  path: { label: "Folder", type: "text", placeholder: "/srv/media/movies" },
  host: { label: "Server", type: "text", placeholder: "nas.local or 192.168.1.10" },
  port: { label: "Port", type: "number", placeholder: "default" },
  url: { label: "Address", type: "url", placeholder: "https://…" },
  username: { label: "User name", type: "text" },
  password: { label: "Password", type: "password" },
  token: { label: "Access token", type: "password", help: "An API key made in the server's dashboard." },
  smb_share: { label: "Share", type: "text", placeholder: "media" },
  export: { label: "Export", type: "text", placeholder: "/volume1/media", config: true },
  options: { label: "Mount options", type: "text", placeholder: "vers=4", config: true },
  tls: { label: "Encrypt the connection (FTPS)", type: "checkbox", config: true },
  key_path: { label: "Private key file on the server", type: "text", placeholder: "~/.ssh/id_ed25519", config: true },
  user_id: { label: "User id", type: "text", help: "Whose library to read; the token's own user when empty.", config: true },
};

// Settings the server reads that the kinds list does not name, offered under each kind's own fields.
const EXTRA_FIELDS: Record<string, string[]> = {
  nfs: ["options"],
  sftp: ["key_path"],
  jellyfin: ["user_id"],
  emby: ["user_id"],
};

// What each kind requires before the server accepts it (its own checks say the same in words).
const REQUIRED: Record<string, string[]> = {
  smb: ["host", "smb_share"],
  nfs: ["host"],
  ftp: ["host"],
  sftp: ["host"],
  webdav: ["url"],
  jellyfin: ["url", "token"],
  emby: ["url", "token"],
  plex: ["url", "token"],
};

export const SECRET_FIELDS = new Set(["password", "token", "smb_password"]);

export function fieldDef(kind: string, name: string): FieldDef {
  const known = FIELDS[name] ?? { label: name.replace(/_/g, " "), type: "text" as FieldType };
  const label = kind === "local" && name === "path" ? "Folder on the server" : name === "path" && kind !== "local" ? "Folder (optional)" : known.label;
  return { name, ...known, label, required: (REQUIRED[kind] ?? (kind === "local" ? ["path"] : [])).includes(name) };
}

export function kindForms(kinds: SourceKinds): KindForm[] {
  const form = (library: boolean) => (k: { id: string; name: string; fields: string[] }) => ({
    id: k.id,
    name: k.name,
    library,
    fields: [...k.fields, ...(EXTRA_FIELDS[k.id] ?? []).filter((f) => !k.fields.includes(f))].map((f) => fieldDef(k.id, f)),
  });
  return [...kinds.file_kinds.map(form(false)), ...kinds.library_kinds.map(form(true))];
}

export function kindName(forms: KindForm[], kind: string): string {
  if (kind === "ftps") return "FTPS";
  return forms.find((f) => f.id === kind)?.name ?? kind;
}

const text = (v: string | boolean | undefined) => (typeof v === "string" ? v.trim() : "");

// The fields a form still needs before it can be sent, by label.
export function missingFields(form: KindForm, values: FormValues): string[] {
  return form.fields.filter((f) => f.required && f.type !== "checkbox" && !text(values[f.name])).map((f) => f.label);
}

function configText(form: KindForm, values: FormValues): string | null {
  const config: Record<string, string | boolean> = {};
  for (const f of form.fields) {
    if (!f.config) continue;
    const v = values[f.name];
    if (f.type === "checkbox") {
      if (v === true) config[f.name] = true;
    } else if (text(v)) config[f.name] = text(v);
  }
  return Object.keys(config).length ? JSON.stringify(config) : null;
}

// A new source's body: only the fields the user filled in; the FTP form with encryption is kind "ftps".
export function buildCreateBody(form: KindForm, name: string, values: FormValues): SourceBody {
  const kind = form.id === "ftp" && values.tls === true ? "ftps" : form.id;
  const body: SourceBody = { name: name.trim() || form.name, kind };
  for (const f of form.fields) {
    if (f.config) continue;
    const v = text(values[f.name]);
    if (!v) continue;
    if (f.type === "number") {
      const n = Number(v);
      if (Number.isInteger(n)) (body as unknown as Record<string, unknown>)[f.name] = n;
    } else (body as unknown as Record<string, unknown>)[f.name] = v;
  }
  const config = configText(form, values);
  if (config) body.config = config;
  return body;
}

// The form's starting values for a stored source; secrets are never filled in.
export function valuesFromSource(form: KindForm, source: Source): FormValues {
  const values: FormValues = {};
  const row = source as unknown as Record<string, unknown>;
  for (const f of form.fields) {
    if (f.config) values[f.name] = f.name === "tls" ? source.kind === "ftps" : "";
    else if (SECRET_FIELDS.has(f.name)) values[f.name] = "";
    else if (form.id === "smb" && f.name === "host") values[f.name] = source.host ?? source.smb_host ?? "";
    else if (form.id === "smb" && f.name === "username") values[f.name] = source.username ?? source.smb_username ?? "";
    else values[f.name] = row[f.name] === null || row[f.name] === undefined ? "" : String(row[f.name]);
  }
  return values;
}

// An update with only what changed. An empty secret keeps the stored one; settings the server keeps
// hidden are sent only when the user typed new ones.
export function buildPatch(form: KindForm, source: Source, name: string, values: FormValues): Partial<SourceBody> {
  const before = valuesFromSource(form, source);
  const patch: Record<string, unknown> = {};
  if (name.trim() && name.trim() !== source.name) patch.name = name.trim();
  for (const f of form.fields) {
    if (f.config) continue;
    const v = text(values[f.name]);
    if (SECRET_FIELDS.has(f.name)) {
      if (v) patch[f.name] = v;
      continue;
    }
    if (v === text(before[f.name])) continue;
    if (f.type === "number") patch[f.name] = v ? Number(v) : null;
    else if (f.name === "path") patch[f.name] = v;
    else patch[f.name] = v || null;
  }
  const editable = form.fields.filter((f) => f.config && f.name !== "tls");
  if (editable.some((f) => text(values[f.name]))) {
    const config = configText({ ...form, fields: form.fields.filter((f) => f.config) }, { ...values, tls: source.kind === "ftps" });
    if (config) patch.config = config;
  }
  return patch as Partial<SourceBody>;
}

function trimSlashes(p: string): string {
  return p.replace(/\/{2,}/g, "/").replace(/\/+$/, "");
}

// Where a source reads, in words, without any secret.
export function sourceLocation(s: Pick<Source, "kind" | "path" | "host" | "port" | "url" | "smb_host" | "smb_share">): string {
  const path = s.path ? `/${s.path.replace(/^\/+/, "")}` : "";
  const port = s.port ? `:${s.port}` : "";
  switch (s.kind) {
    case "local":
      return s.path || "(the server's working folder)";
    case "smb":
      return `//${s.host || s.smb_host || ""}/${s.smb_share ?? ""}${path}`;
    case "nfs":
      return `${s.host ?? ""}${port}${path}`;
    case "ftp":
    case "ftps":
    case "sftp":
      return `${s.kind}://${s.host ?? ""}${port}${path}`;
    default:
      return `${(s.url ?? "").replace(/\/+$/, "")}${path}`;
  }
}

// Two sources read the same place when these keys are equal. NFS keeps its export hidden, so two NFS
// sources cannot be told apart and are never called duplicates.
export function locationKey(s: Pick<Source, "kind" | "path" | "host" | "port" | "url" | "smb_host" | "smb_share">): string | null {
  const kind = s.kind === "ftps" ? "ftp" : s.kind;
  if (kind === "nfs") return null;
  const path = trimSlashes((s.path ?? "").trim()).replace(/^\/+/, kind === "local" ? "/" : "");
  const host = (s.host || s.smb_host || "").trim().toLowerCase();
  const url = (s.url ?? "").trim().replace(/\/+$/, "").toLowerCase();
  return [kind, host, s.port ?? "", (s.smb_share ?? "").trim().toLowerCase(), url, path].join("|");
}

export function findDuplicate(sources: Source[], body: SourceBody): Source | undefined {
  const candidate = {
    kind: body.kind,
    path: body.path ?? "",
    host: body.host ?? null,
    port: body.port ?? null,
    url: body.url ?? null,
    smb_host: body.smb_host ?? null,
    smb_share: body.smb_share ?? null,
  };
  const key = locationKey(candidate);
  if (key === null) return undefined;
  return sources.find((s) => locationKey(s) === key);
}

// The one line a scan status comes down to.
// The server's words for a scan that ran with metadata lookups off.
export const LOOKUPS_OFF = "metadata lookups are off";

// A finished scan's message in its parts ("; " between them), each starting with a capital.
export function scanMessageParts(st: ScanStatus): string[] {
  if (st.state !== "done" || !st.message) return [];
  // The server joins its lines with "; ", and a folder's path may hold that too: only the known last line is split off.
  const at = st.message.lastIndexOf(`; ${LOOKUPS_OFF}`);
  const parts = at >= 0 ? [st.message.slice(0, at), st.message.slice(at + 2)] : [st.message];
  return parts.filter((part) => part).map((part) => part[0].toUpperCase() + part.slice(1));
}

export function scanSummary(st: ScanStatus, where: string): string {
  // With lookups off, "matched 0" says nothing; the message says why instead.
  const lookupsOff = st.state === "done" && !!st.message?.includes(LOOKUPS_OFF);
  const counts = `found ${st.found ?? 0}, added ${st.added ?? 0}${lookupsOff ? "" : `, matched ${st.matched ?? 0}`}${st.skipped ? `, skipped ${st.skipped}` : ""}`;
  switch (st.state) {
    case "scanning":
      return `Scanning… ${counts}`;
    case "error":
      return `Scan failed: ${st.error || "unknown error"}`;
    case "done":
      // The server names an empty folder itself, in its message.
      if ((st.found ?? 0) === 0) return st.message ? "" : `No video files found in ${where}`;
      return `Scan finished: ${counts}`;
    default:
      return "";
  }
}
