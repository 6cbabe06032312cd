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

export interface ServerConfig {
  tmdb_enabled: boolean;
  transcode_available: boolean;
  image_base: string;
  poster_size: string;
  backdrop_size: string;
  profile_size: string;
}

export interface Source {
  id: number;
  name: string;
  kind: string;
  path: string;
  item_count: number;
  last_scanned_at: string | null;
}

export interface ScanStatus {
  state: "idle" | "scanning" | "done" | "error";
  found?: number;
  added?: number;
  matched?: number;
  error?: string;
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
