import { useState } from "preact/hooks";
import { useApp, useLoad } from "../context";
import { useFrame } from "../components/Poster";
import { displayTitle, displayYear, episodeCode, formatTime, imageUrl } from "../urls";
import { resumePosition } from "../progress";
import { Identify, MatchProblem } from "../components/Identify";
import { mediaServerOf } from "../identify";

export function Details({ id }: { id: number }) {
  const { config, api, navigate } = useApp();
  const item = useLoad((a, signal) => a.item(id, signal), [id]);
  const sourceId = item.data?.source_id;
  // Items of a media server are not matched on TMDB here; asked once the item is known.
  const server = useLoad(
    async (a, signal) => {
      if (sourceId === undefined) return null;
      const [sources, kinds] = await Promise.all([a.sources(signal), a.sourceKinds(signal)]);
      return mediaServerOf(sourceId, sources, kinds);
    },
    [sourceId],
  );
  const [identifying, setIdentifying] = useState(false);
  const [undoing, setUndoing] = useState(false);
  const [matchError, setMatchError] = useState<unknown>(null);
  const frame = useFrame(item.data && !item.data.poster_path ? item.data : undefined, 480);
  const m = item.data;
  if (item.error) {
    return (
      <main class="page">
        <p class="message error">{item.error.message === "item not found" ? "This item is no longer in the library." : item.error.message}</p>
      </main>
    );
  }
  if (!m) return <main class="page" aria-busy="true" />;

  const backdrop = imageUrl(config, m.backdrop_path, "backdrop");
  const poster = imageUrl(config, m.poster_path, "poster");
  const title = displayTitle(m);
  const year = displayYear(m);
  const resume = resumePosition(m.position_seconds, m.duration_seconds);
  const showHref = m.media_type === "episode" ? `/shows/${encodeURIComponent(`name:${m.parsed_title}`)}` : null;

  // Known to be a file, or unknown because the sources could not be read (the server decides then).
  const canIdentify = !server.loading && (server.data === null || server.error !== null);
  // Forgets a chosen entry (for an episode: its show's) and matches the file again from its name.
  const undoMatch = async () => {
    setUndoing(true);
    setMatchError(null);
    try {
      await api.unmatch(m.id);
      item.reload();
    } catch (e) {
      setMatchError(e);
    } finally {
      setUndoing(false);
    }
  };

  return (
    <main class="page details">
      {backdrop && <div class="backdrop" style={{ backgroundImage: `url("${backdrop}")` }} data-testid="backdrop" />}
      <div class="details-body with-poster">
        <div class="poster-col">
          {poster ? (
            <img class="poster" src={poster} alt="" />
          ) : frame.src ? (
            <img class="poster frame" src={frame.src} alt="" data-testid="poster-frame" onError={frame.onError} />
          ) : (
            <div class="poster placeholder">
              <span>{title}</span>
            </div>
          )}
        </div>
        <div class="info">
          {showHref && (
            <a class="show-link" href={showHref}>
              {m.parsed_title} {episodeCode(m.season, m.episode)}
            </a>
          )}
          <h1>{title}</h1>
          <p class="facts">
            {year && <span>{year}</span>}
            {m.runtime ? <span>{m.runtime} min</span> : null}
            {m.rating ? <span class="rating">★ {m.rating.toFixed(1)}</span> : null}
            {m.genres?.map((g) => (
              <span key={g} class="genre">
                {g}
              </span>
            ))}
          </p>
          {!m.matched && <p class="hint">Not matched on TMDB; shown by its file name {m.filename ? `(${m.filename})` : ""}.</p>}
          {server.data && <p class="hint">Its details come from {server.data}; correct them there and rescan the source.</p>}
          {m.overview && <p class="overview">{m.overview}</p>}
          <div class="actions">
            <a class="button primary" href={`/play/${m.id}`} data-testid="play" data-autofocus>
              {resume > 0 ? `Resume from ${formatTime(resume)}` : "Play"}
            </a>
            {resume > 0 && (
              <a class="button" href={`/play/${m.id}?from=0`}>
                Play from start
              </a>
            )}
            <button
              onClick={() => api.setWatched(m.id, !m.watched).then(() => item.reload(), () => navigate(location.pathname, true))}
            >
              {m.watched ? "Mark unwatched" : "Mark watched"}
            </button>
            {canIdentify && (
              <button type="button" onClick={() => (setMatchError(null), setIdentifying(true))} data-testid="identify-open">
                Identify
              </button>
            )}
            {canIdentify && m.matched && (
              <button type="button" disabled={undoing} onClick={() => void undoMatch()} title="Forget the chosen entry and match again from the file name">
                {undoing ? "Matching again…" : "Undo match"}
              </button>
            )}
          </div>
          {matchError !== null && <MatchProblem error={matchError} />}
          {m.cast && m.cast.length > 0 && (
            <section class="cast">
              <h2>Cast</h2>
              <ul>
                {m.cast.slice(0, 20).map((c, i) => {
                  const img = imageUrl(config, c.profile_path, "profile");
                  return (
                    <li key={`${c.name}-${i}`}>
                      {img ? <img src={img} alt="" loading="lazy" /> : <span class="face" aria-hidden="true">{c.name.slice(0, 1)}</span>}
                      <span class="name">{c.name}</span>
                      {c.character && <span class="role">{c.character}</span>}
                    </li>
                  );
                })}
              </ul>
            </section>
          )}
        </div>
      </div>
      {identifying && (
        <Identify
          item={m}
          onClose={() => setIdentifying(false)}
          onMatched={() => {
            setIdentifying(false);
            item.reload();
          }}
        />
      )}
    </main>
  );
}
