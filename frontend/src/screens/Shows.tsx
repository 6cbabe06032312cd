import { useState } from "preact/hooks";
import { useLoad } from "../context";
import { Poster } from "../components/Poster";
import { Still } from "../components/Still";
import { episodeCode, episodeTitle, formatTime, imageUrl, progressFraction, showKey, showPosterUrl } from "../urls";
import { useApp } from "../context";
import type { Media } from "../types";

export function Shows() {
  const shows = useLoad((api, signal) => api.shows(signal), []);
  return (
    <main class="page">
      <div class="toolbar">
        <h1>Shows</h1>
      </div>
      {shows.error && <p class="message error">{shows.error.message}</p>}
      {shows.data && shows.data.length === 0 && <p class="message">No shows yet.</p>}
      <div class="grid" data-testid="show-grid">
        {(shows.data ?? []).map((s) => (
          <Poster key={showKey(s)} href={`/shows/${encodeURIComponent(showKey(s))}`} title={s.title} subtitle={`${s.episode_count} episodes`} posterPath={s.poster_path} ownPicture={showPosterUrl(s)} />
        ))}
      </div>
    </main>
  );
}

export function groupBySeason(episodes: Media[]): [number, Media[]][] {
  const seasons = new Map<number, Media[]>();
  for (const e of episodes) {
    const s = e.season ?? 0;
    if (!seasons.has(s)) seasons.set(s, []);
    seasons.get(s)!.push(e);
  }
  return [...seasons.entries()].sort((a, b) => a[0] - b[0]);
}

export function ShowEpisodes({ showKey: key }: { showKey: string }) {
  const { config } = useApp();
  const episodes = useLoad((api, signal) => api.episodes(key, signal), [key]);
  const shows = useLoad((api, signal) => api.shows(signal), []);
  const show = shows.data?.find((s) => showKey(s) === key || `name:${s.title}`.toLowerCase() === key.toLowerCase());
  const seasons = groupBySeason(episodes.data ?? []);
  const [picked, setPicked] = useState<number | null>(null);
  const season = picked ?? seasons.find(([n]) => n > 0)?.[0] ?? seasons[0]?.[0] ?? 0;
  const backdrop = imageUrl(config, show?.backdrop_path, "backdrop");
  const title = show?.title ?? (key.startsWith("name:") ? key.slice(5) : "");

  return (
    <main class="page details">
      {backdrop && <div class="backdrop" style={{ backgroundImage: `url("${backdrop}")` }} />}
      <div class="details-body">
        <h1>{title}</h1>
        {show?.overview && <p class="overview">{show.overview}</p>}
        {episodes.error && <p class="message error">{episodes.error.message}</p>}
        {seasons.length > 1 && (
          <div class="tabs" role="tablist">
            {seasons.map(([n]) => (
              <button key={n} role="tab" aria-selected={n === season} onClick={() => setPicked(n)}>
                {n === 0 ? "Specials" : `Season ${n}`}
              </button>
            ))}
          </div>
        )}
        <ol class="episodes" data-testid="episodes">
          {(seasons.find(([n]) => n === season)?.[1] ?? []).map((e) => (
            <li key={e.id}>
              <a class="episode" href={`/play/${e.id}`} data-testid="episode">
                <Still item={e} />
                <span class="code">{episodeCode(e.season, e.episode)}</span>
                <span class="name">{episodeTitle(e)}</span>
                {e.watched && <span class="badge">Watched</span>}
                {e.duration_seconds > 0 && <span class="dur">{formatTime(e.duration_seconds)}</span>}
                {progressFraction(e) > 0 && (
                  <span class="bar">
                    <span style={{ width: `${progressFraction(e) * 100}%` }} />
                  </span>
                )}
              </a>
              <a class="more" href={`/item/${e.id}`} aria-label={`Details of ${episodeCode(e.season, e.episode)}`}>
                Details
              </a>
            </li>
          ))}
        </ol>
      </div>
    </main>
  );
}
