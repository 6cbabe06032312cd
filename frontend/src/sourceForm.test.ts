import { describe, expect, it } from "vitest";
import { buildCreateBody, buildPatch, findDuplicate, kindForms, missingFields, scanMessageParts, scanSummary, sourceLocation, valuesFromSource } from "./sourceForm";
import type { Source, SourceKinds } from "./types";

// The kinds as the server lists them.
const KINDS: SourceKinds = {
  file_kinds: [
    { id: "local", name: "Local folder", fields: ["path"] },
    { id: "smb", name: "SMB / Windows share", fields: ["host", "smb_share", "path", "username", "password"] },
    { id: "nfs", name: "NFS export", fields: ["host", "export", "path"] },
    { id: "ftp", name: "FTP / FTPS", fields: ["host", "port", "path", "username", "password", "tls"] },
    { id: "sftp", name: "SFTP (SSH)", fields: ["host", "port", "path", "username", "password"] },
    { id: "webdav", name: "WebDAV / Nextcloud / cloud drive", fields: ["url", "path", "username", "password"] },
  ],
  library_kinds: [
    { id: "jellyfin", name: "Jellyfin", fields: ["url", "token"] },
    { id: "emby", name: "Emby", fields: ["url", "token"] },
    { id: "plex", name: "Plex", fields: ["url", "token"] },
  ],
  cloud_drives: [],
};
const forms = kindForms(KINDS);
const form = (id: string) => forms.find((f) => f.id === id)!;

function source(over: Partial<Source>): Source {
  return {
    id: 1,
    name: "S",
    kind: "local",
    path: "",
    host: null,
    port: null,
    url: null,
    username: null,
    has_token: false,
    smb_host: null,
    smb_share: null,
    smb_username: null,
    has_password: false,
    last_scanned_at: null,
    item_count: 0,
    ...over,
  };
}

describe("forms from the kinds", () => {
  it("offers every kind with its fields, secrets masked and hidden settings marked", () => {
    expect(forms.map((f) => f.id)).toEqual(["local", "smb", "nfs", "ftp", "sftp", "webdav", "jellyfin", "emby", "plex"]);
    expect(form("plex").library).toBe(true);
    expect(form("ftp").fields.find((f) => f.name === "password")?.type).toBe("password");
    expect(form("jellyfin").fields.find((f) => f.name === "token")?.type).toBe("password");
    expect(form("nfs").fields.filter((f) => f.config).map((f) => f.name)).toEqual(["export", "options"]);
    expect(form("jellyfin").fields.map((f) => f.name)).toEqual(["url", "token", "user_id"]);
    expect(missingFields(form("smb"), { host: "nas" })).toEqual(["Share"]);
    expect(missingFields(form("jellyfin"), { url: "http://x" })).toEqual(["Access token"]);
  });

  it.each([
    ["a local folder", "local", { path: " /srv/films " }, { name: "Films", kind: "local", path: "/srv/films" }],
    [
      "an NFS export with options",
      "nfs",
      { host: "nas", export: "/vol/media", options: "vers=4", path: "" },
      { name: "Films", kind: "nfs", host: "nas", config: '{"export":"/vol/media","options":"vers=4"}' },
    ],
    [
      "FTP with encryption and a port",
      "ftp",
      { host: "ftp.lan", port: "2121", tls: true, username: "me", password: "pw" },
      { name: "Films", kind: "ftps", host: "ftp.lan", port: 2121, username: "me", password: "pw", config: '{"tls":true}' },
    ],
    [
      "a Plex server",
      "plex",
      { url: "http://plex:32400", token: "t0k" },
      { name: "Films", kind: "plex", url: "http://plex:32400", token: "t0k" },
    ],
  ])("builds the create body of %s", (_name, kind, values, body) => {
    expect(buildCreateBody(form(kind), "Films", values)).toEqual(body);
  });

  it("edits with only the changed fields; an empty secret keeps the stored one", () => {
    const stored = source({ kind: "sftp", name: "Box", host: "box", port: 22, path: "media", username: "me", has_password: true });
    const values = valuesFromSource(form("sftp"), stored);
    expect(values).toEqual({ host: "box", port: "22", path: "media", username: "me", password: "", key_path: "" });
    expect(buildPatch(form("sftp"), stored, "Box", values)).toEqual({});
    expect(buildPatch(form("sftp"), stored, "Box 2", { ...values, port: "", path: "films" })).toEqual({ name: "Box 2", port: null, path: "films" });
    expect(buildPatch(form("sftp"), stored, "Box", { ...values, password: "new" })).toEqual({ password: "new" });
    expect(buildPatch(form("sftp"), stored, "Box", { ...values, key_path: "/k" })).toEqual({ config: '{"key_path":"/k"}' });
  });
});

describe("where sources read", () => {
  it.each([
    [{ kind: "local", path: "/srv/films" }, "/srv/films"],
    [{ kind: "smb", host: "nas", smb_share: "media", path: "films" }, "//nas/media/films"],
    [{ kind: "sftp", host: "box", port: 2222, path: "/media" }, "sftp://box:2222/media"],
    [{ kind: "webdav", url: "https://dav.example/remote.php/", path: "Films" }, "https://dav.example/remote.php/Films"],
    [{ kind: "jellyfin", url: "http://jf:8096" }, "http://jf:8096"],
  ])("%o reads at %s", (over, where) => {
    expect(sourceLocation(source(over))).toBe(where);
  });

  it("finds a source that reads the same place, whatever the slashes and case of the host", () => {
    const list = [source({ id: 4, kind: "local", path: "/srv/films" }), source({ id: 5, kind: "smb", host: "NAS", smb_share: "media", path: "" })];
    expect(findDuplicate(list, { name: "x", kind: "local", path: "/srv/films/" })?.id).toBe(4);
    expect(findDuplicate(list, { name: "x", kind: "local", path: "/srv/films/new" })).toBeUndefined();
    expect(findDuplicate(list, { name: "x", kind: "smb", host: "nas", smb_share: "media" })?.id).toBe(5);
    expect(findDuplicate(list, { name: "x", kind: "smb", host: "nas", smb_share: "other" })).toBeUndefined();
    expect(findDuplicate([source({ kind: "nfs", host: "nas" })], { name: "x", kind: "nfs", host: "nas" })).toBeUndefined();
  });
});

describe("scan summaries", () => {
  it.each([
    [{ state: "scanning", found: 3, added: 2, matched: 1 }, "Scanning… found 3, added 2, matched 1"],
    [{ state: "done", found: 3, added: 0, matched: 0, skipped: 1 }, "Scan finished: found 3, added 0, matched 0, skipped 1"],
    [{ state: "done", found: 0, added: 0, matched: 0 }, "No video files found in /srv/empty"],
    [{ state: "error", error: "path does not exist: /x", found: 0 }, "Scan failed: path does not exist: /x"],
    [{ state: "done", found: 2, added: 2, matched: 0, message: "metadata lookups are off: add a TMDB key in Settings → Server" }, "Scan finished: found 2, added 2"],
    [{ state: "done", found: 0, added: 0, matched: 0, message: "no video files found in /srv/empty" }, ""],
  ] as const)("%o", (st, text) => {
    expect(scanSummary(st, "/srv/empty")).toBe(text);
  });

  it("splits the server's message into capitalised parts, only once the scan is done", () => {
    const message = "no video files found in /srv/empty; metadata lookups are off: add a TMDB key in Settings → Server";
    expect(scanMessageParts({ state: "done", found: 0, message })).toEqual([
      "No video files found in /srv/empty",
      "Metadata lookups are off: add a TMDB key in Settings → Server",
    ]);
    // A path holding the separator stays whole.
    expect(scanMessageParts({ state: "done", found: 0, message: "no video files found in /srv/a; b" })).toEqual(["No video files found in /srv/a; b"]);
    expect(scanMessageParts({ state: "done", found: 3 })).toEqual([]);
    expect(scanMessageParts({ state: "scanning", found: 0, message })).toEqual([]);
  });
});
