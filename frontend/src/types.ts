// The shapes the server answers, as far as the front-end reads them.

export interface CastMember {
  name: string;
  character?: string | null;
  profile_path?: string | null;
}

export interface Media {
  id: number;
  source_id: number;
  media_type: "movie" | "episode" | string;
  parsed_title: string;
  title: string | null;
  year: number | null;
  season: number | null;
  episode: number | null;
  overview: string | null;
  poster_path: string | null;
  backdrop_path: string | null;
  rating: number | null;
  release_date: string | null;
  runtime: number | null;
  genres: string[] | null;
  cast: CastMember[] | null;
  container: string;
  filename: string | null;
  matched: boolean;
  downloading: boolean;
  position_seconds: number;
  duration_seconds: number;
  watched: boolean;
}

export interface Show {
  show_tmdb_id: number | null;
  title: string;
  poster_path: string | null;
  backdrop_path: string | null;
  overview: string | null;
  rating: number | null;
  genres: string[] | null;
  cast: CastMember[] | null;
  episode_count: number;
}

// One answer of the library search: a film or an episode as its item record, a show as the shows listing gives it.
export type LibraryHit = ({ kind: "movie" | "episode" } & Media) | ({ kind: "show" } & Show);

export interface ServerConfig {
  tmdb_enabled: boolean;
  transcode_available: boolean;
  image_base: string;
  poster_size: string;
  backdrop_size: string;
  profile_size: string;
}

// One setting of Settings → Server as the server reports it. A secret's value is never sent: only whether it is set
// and its last four characters.
export interface SettingEntry {
  value: string | number | boolean | null;
  source: "default" | "catalogue" | "environment";
  locked: boolean;
  secret: boolean;
  variable: string;
  set?: boolean;
  last4?: string | null;
  choices?: string[];
  min?: number;
  max?: number;
}

export interface ServerSettings {
  settings: Record<string, SettingEntry>;
  // Present after a save that carried a TMDB key.
  tmdb_key_check?: { result: "accepted" | "refused" | "unreachable"; message: string };
}

export interface Source {
  id: number;
  name: string;
  kind: string;
  path: string;
  host: string | null;
  port: number | null;
  url: string | null;
  username: string | null;
  has_token: boolean;
  smb_host: string | null;
  smb_share: string | null;
  smb_username: string | null;
  has_password: boolean;
  last_scanned_at: string | null;
  item_count: number;
}

// The body of a new source (and, partly, of an update).
export interface SourceBody {
  name: string;
  kind: string;
  path?: string;
  host?: string | null;
  port?: number | null;
  url?: string | null;
  username?: string | null;
  password?: string | null;
  token?: string | null;
  config?: string | null;
  smb_host?: string | null;
  smb_share?: string | null;
  smb_username?: string | null;
  smb_password?: string | null;
  smb_domain?: string | null;
}

// How a source keeps current: its folders are watched, or it is rescanned on a schedule (and why watching
// failed, for a local folder that could not be watched).
export interface WatchStatus {
  watching: boolean;
  watch_error: string | null;
  next_scan_at: string | null;
}

// A TMDB entry offered to fix an item's match.
export interface Candidate {
  tmdb_id: number;
  media_type: "movie" | "tv";
  title: string | null;
  year: number | null;
  poster_path: string | null;
  overview: string | null;
}

export interface SourceKind {
  id: string;
  name: string;
  fields: string[];
}

export interface SourceKinds {
  file_kinds: SourceKind[];
  library_kinds: SourceKind[];
  cloud_drives: unknown[];
}

export interface TestResult {
  ok: boolean;
  message?: string;
  error?: string;
}

export interface ScanStatus {
  state: "idle" | "scanning" | "done" | "error";
  found?: number;
  added?: number;
  matched?: number;
  skipped?: number;
  error?: string;
  // What a finished scan wants the user to know ("no video files found in …", lookups off), parts joined by "; ".
  message?: string;
}

export interface AudioTrack {
  index: number;
  lang: string;
  label: string;
  channels: number | null;
  default: boolean;
}

export interface SubtitleTrack {
  id: string;
  lang: string;
  label: string;
  source: "external" | "embedded" | string;
}

export interface IntroMarker {
  start: number;
  end: number;
  source: string;
}

export interface NextEpisode {
  id: number;
  season: number | null;
  episode: number | null;
  title: string;
}

export interface Playback {
  mode: "direct" | "hls";
  reason: string;
  container: string;
  direct_url: string;
  hls_url: string | null;
  hls_base?: string;
  audio_tracks: AudioTrack[];
  subtitle_tracks: SubtitleTrack[];
  subtitles_url: string | null;
  intro: IntroMarker | null;
  duration: number;
  next_episode: NextEpisode | null;
}

export interface TorrentStatus {
  search_enabled: boolean;
  search_provider: string | null;
  indexers: string[];
  transmission: { version: string; download_dir: string } | null;
  error: string | null;
  // Where the server looks for the daemon (without credentials).
  transmission_url?: string;
}

export interface ToolFacts {
  found: boolean;
  path: string | null;
  version: string | null;
}

// What the server is and where it keeps things.
export interface ServerFacts {
  version: string;
  data_dir: string;
  catalogue_bytes: number;
  transcode_dir: string;
  transcode_bytes: number;
  transcode_sessions: number;
  ffmpeg: ToolFacts;
  ffprobe: ToolFacts;
}

export interface SearchResult {
  title: string;
  size: number;
  seeders: number;
  peers: number;
  indexer: string | null;
  link: string;
}

export interface Torrent {
  id: number;
  name: string;
  progress: number;
  status: string;
  rate_down: number;
  peers: number;
  size: number;
  eta: number;
  download_dir: string | null;
  main_file: string | null;
  error: string | null;
}

export interface PieceMap {
  size: number;
  downloaded: number;
  progress: number;
  streamable_bytes: number;
  streamable_fraction: number;
  complete: boolean;
  buckets: number[];
  status: string;
  rate_down: number;
  peers: number;
  eta: number;
  error: string | null;
}

export interface Indexer {
  id: number;
  name: string;
  kind: "prowlarr" | "torznab" | "archive" | string;
  url: string;
  enabled: boolean;
  has_key: boolean;
}

export interface IndexerBody {
  name: string;
  kind: string;
  url: string;
  api_key: string | null;
  enabled: boolean;
}

export interface CloudProvider {
  id: string;
  name: string;
  driver: string;
  note: string;
}

export interface CloudStatus {
  configured: boolean;
  reachable: boolean;
  url?: string;
  error?: string;
  providers: CloudProvider[];
}

export interface CloudField {
  name: string;
  type: string;
  required: boolean;
  default: string;
  help: string;
  options: string;
  secret: boolean;
}

export interface CloudEntry {
  mount_id: number;
  mount_path: string;
  driver: string;
  status: string;
  source_id: number | null;
  source_name: string | null;
}

export interface AuthState {
  signed_in: boolean;
  cloud?: boolean;
  user?: { email?: string; name?: string; [key: string]: unknown };
  token?: string;
  since?: string | null;
}
