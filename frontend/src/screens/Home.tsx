import { useEffect } from "preact/hooks";
import { useApp, useLoad } from "../context";
import { Poster } from "../components/Poster";
import { displayTitle, displayYear, episodeCode, episodeTitle, progressFraction, showKey, showPosterUrl } from "../urls";
import type { Media } from "../types";

function itemHref(m: Media): string {
  return `/item/${m.id}`;
}

function Row({ title, children, testId }: { title: string; children: preact.ComponentChildren; testId: string }) {
  return (
    <section class="row" data-testid={testId}>
      <h2>{title}</h2>
      <div class="strip">{children}</div>
    </section>
  );
}

export function Home() {
  const { navigate } = useApp();
  const sources = useLoad((api, signal) => api.sources(signal), []);
  const cont = useLoad((api, signal) => api.continueWatching(20, signal), []);
  const movies = useLoad((api, signal) => api.movies(undefined, signal), []);
  const shows = useLoad((api, signal) => api.shows(signal), []);

  // A server with no source yet starts with the welcome screen.
  useEffect(() => {
    if (sources.data && sources.data.length === 0) navigate("/welcome", true);
  }, [sources.data, navigate]);

  const error = sources.error || movies.error || shows.error;
  const recent = [...(movies.data ?? [])].sort((a, b) => b.id - a.id).slice(0, 20);
  const empty = movies.data && shows.data && movies.data.length === 0 && shows.data.length === 0;

  return (
    <main class="page home">
      <h1 class="visually-hidden">Home</h1>
      {error && (
        <p class="message error" role="alert">
          {error.message}{" "}
          <button type="button" onClick={() => [sources, cont, movies, shows].forEach((l) => l.reload())}>
            Retry
          </button>
        </p>
      )}
      {!error && !movies.data && <p class="message" aria-busy="true">Loading the library…</p>}
      {empty && (
        <p class="message">
          Nothing in the library yet. <a href="/welcome">Add a folder</a>
        </p>
      )}
      {cont.data && cont.data.length > 0 && (
        <Row title="Continue watching" testId="row-continue">
          {cont.data.map((m) => (
            <Poster
              key={m.id}
              href={`/play/${m.id}`}
              title={m.media_type === "episode" ? m.parsed_title : displayTitle(m)}
              subtitle={m.media_type === "episode" ? `${episodeCode(m.season, m.episode)} · ${episodeTitle(m)}` : undefined}
              // An episode shows its own still (or frame), never its show's poster squeezed into a wide box.
              posterPath={m.media_type === "episode" ? m.backdrop_path : (m.backdrop_path ?? m.poster_path)}
              wide
              progress={progressFraction(m)}
              frameOf={m}
            />
          ))}
        </Row>
      )}
      {recent.length > 0 && (
        <Row title="Recently added" testId="row-recent">
          {recent.map((m) => (
            <Poster key={m.id} href={itemHref(m)} title={displayTitle(m)} subtitle={displayYear(m)?.toString()} posterPath={m.poster_path} frameOf={m} />
          ))}
        </Row>
      )}
      {movies.data && movies.data.length > 0 && (
        <Row title="Movies" testId="row-movies">
          {movies.data.map((m) => (
            <Poster key={m.id} href={itemHref(m)} title={displayTitle(m)} subtitle={displayYear(m)?.toString()} posterPath={m.poster_path} progress={progressFraction(m)} frameOf={m} />
          ))}
        </Row>
      )}
      {shows.data && shows.data.length > 0 && (
        <Row title="Shows" testId="row-shows">
          {shows.data.map((s) => (
            <Poster key={showKey(s)} href={`/shows/${encodeURIComponent(showKey(s))}`} title={s.title} subtitle={`${s.episode_count} episodes`} posterPath={s.poster_path} ownPicture={showPosterUrl(s)} />
          ))}
        </Row>
      )}
    </main>
  );
}
