// The API client: one place that knows the access token, turns error answers into ApiError, adds the
// token to the addresses that media elements load themselves, and asks for the token when the server's
// access gate refuses one.
import type {
  AuthState,
  Candidate,
  CloudEntry,
  CloudField,
  CloudStatus,
  Indexer,
  IndexerBody,
  LibraryHit,
  Media,
  PieceMap,
  Playback,
  ScanStatus,
  SearchResult,
  ServerConfig,
  ServerSettings,
  Show,
  Source,
  SourceBody,
  SourceKinds,
  SubtitleTrack,
  TestResult,
  Torrent,
  ServerFacts,
  TorrentStatus,
  WatchStatus,
} from "./types";

export const TOKEN_KEY = "vidloom.token";

// Every failed request ends in this one error: the HTTP status (0 when the server could not be reached)
// and the server's own reason (its "detail", or the gate's "error"). Screens branch on the status.
export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly detail: string,
  ) {
    super(detail);
    this.name = "ApiError";
  }

  // The server could not be reached at all: worth trying again in a moment.
  get network(): boolean {
    return this.status === 0;
  }
}

// The access gate's refusal: a 401 whose WWW-Authenticate header names the gate. The client has already
// asked for the token when this is thrown; callers only decide what to show meanwhile. Other 401 answers
// (a relay refusing a sign-in code) are plain ApiErrors.
export class TokenRequired extends ApiError {
  constructor() {
    super(401, "access token required");
    this.name = "TokenRequired";
  }
}

export const isAbort = (e: unknown): boolean => e instanceof DOMException && e.name === "AbortError";

export interface TokenStore {
  get(): string;
  set(token: string): void;
}

export function localTokenStore(storage: Storage | undefined = globalThis.localStorage): TokenStore {
  return {
    get: () => storage?.getItem(TOKEN_KEY) ?? "",
    set: (token) => (token ? storage?.setItem(TOKEN_KEY, token) : storage?.removeItem(TOKEN_KEY)),
  };
}

// The message an error answer carries: {"detail": text}, a validation list, or {"error": text}.
export function errorMessage(status: number, body: unknown): string {
  if (body && typeof body === "object") {
    const b = body as { detail?: unknown; error?: unknown };
    if (typeof b.detail === "string") return b.detail;
    if (Array.isArray(b.detail)) {
      const parts = b.detail.map((d) => (d && typeof d === "object" && "msg" in d ? String((d as { msg: unknown }).msg) : String(d)));
      if (parts.length) return parts.join("; ");
    }
    if (typeof b.error === "string") return b.error;
  }
  return `request failed (${status})`;
}

// Adds ?token= (or &token=) to a server path for elements that cannot send headers.
export function withToken(url: string, token: string): string {
  if (!token) return url;
  const hash = url.indexOf("#");
  const base = hash >= 0 ? url.slice(0, hash) : url;
  const fragment = hash >= 0 ? url.slice(hash) : "";
  return `${base}${base.includes("?") ? "&" : "?"}token=${encodeURIComponent(token)}${fragment}`;
}

export function query(params: Record<string, string | number | undefined | null>): string {
  const parts = Object.entries(params)
    .filter(([, v]) => v !== undefined && v !== null && v !== "")
    .map(([k, v]) => `${encodeURIComponent(k)}=${encodeURIComponent(String(v))}`);
  return parts.length ? `?${parts.join("&")}` : "";
}

type Fetch = (input: string, init?: RequestInit) => Promise<Response>;

export interface RequestOptions {
  body?: unknown;
  keepalive?: boolean;
  signal?: AbortSignal;
}

// The gate says who it is in its challenge, so no other 401 (one passed on from a relay, say) is taken for
// it, whatever its body says.
function isGateRefusal(status: number, challenge: string | null): boolean {
  return status === 401 && /^bearer\b.*\brealm="vidloom"/i.test(challenge ?? "");
}

export class Api {
  constructor(
    readonly tokens: TokenStore = localTokenStore(),
    private readonly fetcher: Fetch = (i, init) => fetch(i, init),
    // What to do when the gate refuses a request: the app opens its token prompt.
    private readonly askForToken: () => void = () => undefined,
  ) {}

  // Called with every answer's status and challenge: a refusal by the gate asks for the token, whichever
  // way the request went out (this client, hls.js, a media element's probe).
  private gateRefused(status: number, challenge: string | null): boolean {
    if (!isGateRefusal(status, challenge)) return false;
    this.askForToken();
    return true;
  }

  // Lets an XMLHttpRequest made by a library (hls.js) carry the token and meet the gate as our own do.
  authorize(xhr: XMLHttpRequest): void {
    const token = this.tokens.get();
    if (token) xhr.setRequestHeader("Authorization", `Bearer ${token}`);
    xhr.addEventListener("load", () => this.gateRefused(xhr.status, xhr.getResponseHeader("WWW-Authenticate")), { once: true });
  }

  mediaUrl(path: string): string {
    return withToken(path, this.tokens.get());
  }

  async request<T>(method: string, path: string, options: RequestOptions = {}): Promise<T> {
    const { body, keepalive = false, signal } = options;
    const headers: Record<string, string> = { Accept: "application/json" };
    const token = this.tokens.get();
    if (token) headers.Authorization = `Bearer ${token}`;
    if (body !== undefined) headers["Content-Type"] = "application/json";
    let res: Response;
    try {
      res = await this.fetcher(path, { method, headers, keepalive, signal, body: body === undefined ? undefined : JSON.stringify(body) });
    } catch (e) {
      if (isAbort(e)) throw e;
      throw new ApiError(0, "The server cannot be reached. Check that it is running and this device is online.");
    }
    const text = await res.text();
    let parsed: unknown;
    let json = false;
    try {
      parsed = JSON.parse(text);
      json = true;
    } catch {
      parsed = undefined;
    }
    if (this.gateRefused(res.status, res.headers.get("WWW-Authenticate"))) throw new TokenRequired();
    if (!res.ok) throw new ApiError(res.status, errorMessage(res.status, parsed));
    // An answer that is not JSON (the front-end's page, which servers with the legacy setting send for an /api
    // address they do not know) means a wrong address, not an empty answer.
    if (!json) throw new ApiError(res.status, `the server did not answer with data (${method} ${path})`);
    return parsed as T;
  }

  get<T>(path: string, signal?: AbortSignal): Promise<T> {
    return this.request<T>("GET", path, { signal });
  }
  post<T>(path: string, body?: unknown): Promise<T> {
    return this.request<T>("POST", path, { body: body ?? {} });
  }
  patch<T>(path: string, body: unknown): Promise<T> {
    return this.request<T>("PATCH", path, { body });
  }
  del<T = { ok: boolean }>(path: string): Promise<T> {
    return this.request<T>("DELETE", path);
  }

  health = (signal?: AbortSignal) => this.get<{ ok: boolean; version?: string }>("/api/health", signal);
  serverFacts = (signal?: AbortSignal) => this.get<ServerFacts>("/api/server", signal);
  // Removes the files of transcodes that no longer run; running ones are left alone.
  clearTranscodes = () => this.post<{ freed_bytes: number; transcode_bytes: number }>("/api/server/transcode/clear");
  config = (signal?: AbortSignal) => this.get<ServerConfig>("/api/config", signal);
  settings = (signal?: AbortSignal) => this.get<ServerSettings>("/api/settings", signal);
  // A partial object: only the settings named change; null puts one back to its default.
  saveSettings = (changes: Record<string, unknown>) => this.patch<ServerSettings>("/api/settings", changes);

  sources = (signal?: AbortSignal) => this.get<Source[]>("/api/sources", signal);
  sourceKinds = (signal?: AbortSignal) => this.get<SourceKinds>("/api/sources/kinds", signal);
  createSource = (body: SourceBody) => this.post<Source>("/api/sources", body);
  updateSource = (id: number, patch: Partial<SourceBody>) => this.patch<Source>(`/api/sources/${id}`, patch);
  deleteSource = (id: number) => this.del(`/api/sources/${id}`);
  testSource = (id: number) => this.post<TestResult>(`/api/sources/${id}/test`);
  // Tests a source that is not saved: nothing is stored on the server.
  testUnsavedSource = (body: SourceBody) => this.post<TestResult>("/api/sources/test", body);
  startScan = (id: number) => this.post<{ ok: boolean; status: ScanStatus }>(`/api/sources/${id}/scan`);
  scanStatus = (id: number, signal?: AbortSignal) => this.get<ScanStatus>(`/api/sources/${id}/scan`, signal);
  watchStatus = (id: number, signal?: AbortSignal) => this.get<WatchStatus>(`/api/sources/${id}/watch`, signal);

  movies = (q?: string, signal?: AbortSignal) => this.get<Media[]>(`/api/library/movies${query({ q })}`, signal);
  shows = (signal?: AbortSignal) => this.get<Show[]>("/api/library/shows", signal);
  searchLibrary = (q: string, signal?: AbortSignal) => this.get<LibraryHit[]>(`/api/library/search${query({ q })}`, signal);
  episodes = (key: string, signal?: AbortSignal) => this.get<Media[]>(`/api/library/shows/${encodeURIComponent(key)}/episodes`, signal);
  item = (id: number, signal?: AbortSignal) => this.get<Media>(`/api/library/items/${id}`, signal);
  // The year is always sent: left empty it searches every year, where an absent one means the item's own.
  candidates = (id: number, q: string, year: string, signal?: AbortSignal) =>
    this.get<Candidate[]>(`/api/library/items/${id}/candidates?q=${encodeURIComponent(q)}&year=${encodeURIComponent(year)}`, signal);
  match = (id: number, candidate: Pick<Candidate, "tmdb_id" | "media_type">) =>
    this.post<Media>(`/api/library/items/${id}/match`, { tmdb_id: candidate.tmdb_id, media_type: candidate.media_type });
  unmatch = (id: number) => this.del<Media>(`/api/library/items/${id}/match`);
  continueWatching = (limit = 20, signal?: AbortSignal) => this.get<Media[]>(`/api/progress/continue${query({ limit })}`, signal);
  playback = (id: number) => this.get<Playback>(`/api/playback/${id}`);
  subtitles = (id: number) => this.get<SubtitleTrack[]>(`/api/subtitles/${id}`);
  // Sent with keepalive: the last report often leaves as the page closes.
  saveProgress = (id: number, position: number, duration: number) =>
    this.request<{ ok: boolean; watched: boolean }>("POST", `/api/progress/${id}`, { body: { position, duration }, keepalive: true });
  setWatched = (id: number, watched: boolean) => this.post<{ ok: boolean }>(`/api/progress/${id}/watched`, { watched });

  torrentStatus = (signal?: AbortSignal) => this.get<TorrentStatus>("/api/torrents/status", signal);
  searchTorrents = (q: string, limit = 30, signal?: AbortSignal) => this.get<SearchResult[]>(`/api/torrents/search${query({ q, limit })}`, signal);
  torrents = (signal?: AbortSignal) => this.get<Torrent[]>("/api/torrents", signal);
  addTorrent = (magnet: string) => this.post<{ id: number; name: string; hash: string }>("/api/torrents", { magnet });
  removeTorrent = (id: number, deleteData: boolean) => this.del(`/api/torrents/${id}${query({ delete_data: deleteData ? "true" : "false" })}`);
  pieceMap = (itemId: number, signal?: AbortSignal) => this.get<PieceMap>(`/api/torrents/piecemap/${itemId}`, signal);
  indexers = (signal?: AbortSignal) => this.get<Indexer[]>("/api/indexers", signal);
  createIndexer = (body: IndexerBody) => this.post<Indexer>("/api/indexers", body);
  updateIndexer = (id: number, patch: Partial<IndexerBody>) => this.patch<Indexer>(`/api/indexers/${id}`, patch);
  deleteIndexer = (id: number) => this.del(`/api/indexers/${id}`);
  testIndexer = (id: number) => this.post<TestResult>(`/api/indexers/${id}/test`);

  cloudStatus = (signal?: AbortSignal) => this.get<CloudStatus>("/api/clouds/status", signal);
  cloudFields = (provider: string, signal?: AbortSignal) =>
    this.get<{ fields: CloudField[] }>(`/api/clouds/providers/${encodeURIComponent(provider)}/fields`, signal);
  clouds = (signal?: AbortSignal) => this.get<{ clouds: CloudEntry[] }>("/api/clouds", signal);
  addCloud = (body: { provider: string; name: string; fields: Record<string, string>; subfolder: string }) =>
    this.post<{ mount_id: number; source: Source }>("/api/clouds", body);
  removeCloud = (mountId: number) => this.del(`/api/clouds/${mountId}`);

  auth = (signal?: AbortSignal) => this.get<AuthState>("/api/auth", signal);
  startSignIn = (email: string) => this.post<unknown>("/api/auth/start", { email });
  verifySignIn = (email: string, code: string) => this.post<AuthState>("/api/auth/verify", { email, code });
  signOut = () => this.post<AuthState>("/api/auth/signout");

  // Starts (or finds) an HLS session and answers where its clock 0 lies in the film ("X-Media-Start"),
  // `fallback` when the server does not say. Failures throw as the other calls do.
  async hlsStart(path: string, fallback: number): Promise<number> {
    const token = this.tokens.get();
    let res: Response;
    try {
      res = await this.fetcher(path, { headers: token ? { Authorization: `Bearer ${token}` } : {} });
    } catch (e) {
      if (isAbort(e)) throw e;
      throw new ApiError(0, "The server cannot be reached. Check that it is running and this device is online.");
    }
    if (this.gateRefused(res.status, res.headers.get("WWW-Authenticate"))) throw new TokenRequired();
    if (!res.ok) {
      const body: unknown = await res.json().catch(() => null);
      throw new ApiError(res.status, errorMessage(res.status, body));
    }
    const start = Number(res.headers.get("X-Media-Start") ?? NaN);
    return Number.isFinite(start) ? start : fallback;
  }
  // Lets go of an HLS session the player no longer plays; sent with keepalive, since leaving the page is one
  // reason to. Never fails.
  releaseHls = (path: string) => this.request("DELETE", path, { keepalive: true }).catch(() => undefined);

  // The status of a media address the video element failed to load (it never tells us itself); a refusal
  // by the gate asks for the token here too.
  async probeStatus(path: string): Promise<number> {
    try {
      const res = await this.fetcher(this.mediaUrl(path), { method: "HEAD" });
      this.gateRefused(res.status, res.headers.get("WWW-Authenticate"));
      return res.status;
    } catch {
      return 0;
    }
  }
}
