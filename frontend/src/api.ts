// The API client: one place that knows the access token, turns error answers into ApiError and adds
// the token to the addresses that media elements load themselves.
import type { Media, Playback, ScanStatus, ServerConfig, Show, Source, SubtitleTrack } from "./types";

export const TOKEN_KEY = "vidloom.token";

export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
  }
}

// Raised when the server wants the access token; the app asks for it and retries.
export class TokenRequired extends ApiError {
  constructor() {
    super(401, "access token required");
  }
}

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

export class Api {
  constructor(
    readonly tokens: TokenStore = localTokenStore(),
    private readonly fetcher: Fetch = (i, init) => fetch(i, init),
  ) {}

  mediaUrl(path: string): string {
    return withToken(path, this.tokens.get());
  }

  async request<T>(method: string, path: string, body?: unknown, keepalive = false): Promise<T> {
    const headers: Record<string, string> = { Accept: "application/json" };
    const token = this.tokens.get();
    if (token) headers.Authorization = `Bearer ${token}`;
    if (body !== undefined) headers["Content-Type"] = "application/json";
    const res = await this.fetcher(path, { method, headers, keepalive, body: body === undefined ? undefined : JSON.stringify(body) });
    const text = await res.text();
    let parsed: unknown = null;
    if (text) {
      try {
        parsed = JSON.parse(text);
      } catch {
        parsed = null;
      }
    }
    if (res.status === 401) throw new TokenRequired();
    if (!res.ok) throw new ApiError(res.status, errorMessage(res.status, parsed));
    return parsed as T;
  }

  get<T>(path: string): Promise<T> {
    return this.request<T>("GET", path);
  }
  post<T>(path: string, body?: unknown): Promise<T> {
    return this.request<T>("POST", path, body ?? {});
  }

  config = () => this.get<ServerConfig>("/api/config");
  sources = () => this.get<Source[]>("/api/sources");
  addSource = (name: string, path: string) => this.post<Source>("/api/sources", { name, kind: "local", path });
  testSource = (id: number) => this.post<{ ok: boolean; message?: string; error?: string }>(`/api/sources/${id}/test`);
  startScan = (id: number) => this.post<{ ok: boolean; status: ScanStatus }>(`/api/sources/${id}/scan`);
  scanStatus = (id: number) => this.get<ScanStatus>(`/api/sources/${id}/scan`);
  deleteSource = (id: number) => this.request<{ ok: boolean }>("DELETE", `/api/sources/${id}`);
  movies = (q?: string) => this.get<Media[]>(`/api/library/movies${query({ q })}`);
  shows = () => this.get<Show[]>("/api/library/shows");
  episodes = (key: string) => this.get<Media[]>(`/api/library/shows/${encodeURIComponent(key)}/episodes`);
  item = (id: number) => this.get<Media>(`/api/library/items/${id}`);
  continueWatching = (limit = 20) => this.get<Media[]>(`/api/progress/continue${query({ limit })}`);
  playback = (id: number) => this.get<Playback>(`/api/playback/${id}`);
  subtitles = (id: number) => this.get<SubtitleTrack[]>(`/api/subtitles/${id}`);
  // Sent with keepalive: the last report often leaves as the page closes.
  saveProgress = (id: number, position: number, duration: number) =>
    this.request<{ ok: boolean; watched: boolean }>("POST", `/api/progress/${id}`, { position, duration }, true);
  setWatched = (id: number, watched: boolean) => this.post<{ ok: boolean }>(`/api/progress/${id}/watched`, { watched });

  // Starts (or finds) an HLS session and answers where its clock 0 lies in the film ("X-Media-Start"),
  // `fallback` when the server does not say. Failures throw as the other calls do.
  async hlsStart(path: string, fallback: number): Promise<number> {
    const token = this.tokens.get();
    const res = await this.fetcher(path, { headers: token ? { Authorization: `Bearer ${token}` } : {} });
    if (res.status === 401) throw new TokenRequired();
    if (!res.ok) throw new ApiError(res.status, errorMessage(res.status, await res.json().catch(() => null)));
    const start = Number(res.headers.get("X-Media-Start") ?? NaN);
    return Number.isFinite(start) ? start : fallback;
  }
  // Lets go of an HLS session the player no longer plays; sent with keepalive, since leaving the page is one
  // reason to. Never fails.
  releaseHls = (path: string) => this.request("DELETE", path, undefined, true).catch(() => undefined);

  // The status of a media address the video element failed to load (it never tells us itself).
  async probeStatus(path: string): Promise<number> {
    try {
      const res = await this.fetcher(this.mediaUrl(path), { method: "HEAD" });
      return res.status;
    } catch {
      return 0;
    }
  }
}
