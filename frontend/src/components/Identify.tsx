import { useEffect, useRef, useState } from "preact/hooks";
import { isAbort } from "../api";
import { errorText, useApp } from "../context";
import { cleanYear, lookupsOff, noMatchesText } from "../identify";
import type { Candidate, Media, ServerConfig } from "../types";
import { imageUrl } from "../urls";
import { Dialog } from "./Dialog";

type Search =
  | { state: "loading"; q: string; year: string }
  | { state: "done"; q: string; year: string; list: Candidate[] }
  | { state: "error"; q: string; year: string; error: unknown };

// Fixes an item's TMDB match: a search prefilled with the name read from the file, the entries TMDB
// offers, and one pick. An episode is matched through its show, and every episode of it follows.
export function Identify({ item, onMatched, onClose }: { item: Media; onMatched: (m: Media) => void; onClose: () => void }) {
  const { api, config } = useApp();
  const episode = item.media_type === "episode";
  const [q, setQ] = useState(item.parsed_title);
  const [year, setYear] = useState(item.year ? String(item.year) : "");
  const [search, setSearch] = useState<Search>({ state: "loading", q: item.parsed_title, year });
  const [picking, setPicking] = useState<number | null>(null);
  const [pickError, setPickError] = useState<unknown>(null);
  const [yearError, setYearError] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  const running = useRef<AbortController | null>(null);

  const run = (query: string, y: string) => {
    running.current?.abort();
    const abort = new AbortController();
    running.current = abort;
    setSearch({ state: "loading", q: query, year: y });
    setPickError(null);
    api.candidates(item.id, query, y, abort.signal).then(
      (list) => !abort.signal.aborted && setSearch({ state: "done", q: query, year: y, list }),
      (error: unknown) => {
        if (abort.signal.aborted || isAbort(error)) return;
        setSearch({ state: "error", q: query, year: y, error });
      },
    );
  };

  useEffect(() => {
    run(item.parsed_title, item.year ? String(item.year) : "");
    return () => running.current?.abort();
    // One search as the panel opens; the later ones start from the form.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const submit = (e: Event) => {
    e.preventDefault();
    const y = cleanYear(year);
    setYearError(y === null);
    if (y === null || !q.trim()) return;
    run(q.trim(), y);
  };

  const pick = async (c: Candidate) => {
    setPicking(c.tmdb_id);
    setPickError(null);
    try {
      onMatched(await api.match(item.id, c));
    } catch (e) {
      setPickError(e);
      setPicking(null);
    }
  };

  return (
    <Dialog labelledBy="identify-title" wide initialFocus={field} onClose={onClose}>
      <div class="identify" data-testid="identify">
        <div class="identify-head">
          <h2 id="identify-title">{episode ? "Identify the show" : "Identify this film"}</h2>
          <button type="button" class="close" onClick={onClose} aria-label="Close">
            ✕
          </button>
        </div>
        <p class="muted">
          {episode
            ? `Pick the show “${item.parsed_title}” is. Every episode of it in this source follows, and later scans keep the choice.`
            : `Pick the TMDB entry ${item.filename ? `“${item.filename}”` : "this file"} is. Later scans keep the choice.`}
        </p>
        <form class="identify-form" onSubmit={submit} role="search">
          <label class="grow">
            {episode ? "Show" : "Title"}
            <input
              ref={field}
              type="search"
              name="q"
              value={q}
              required
              onInput={(e) => setQ((e.target as HTMLInputElement).value)}
            />
          </label>
          <label class="year">
            Year
            <input
              type="text"
              name="year"
              inputMode="numeric"
              maxLength={4}
              placeholder="any"
              value={year}
              aria-invalid={yearError}
              aria-describedby={yearError ? "identify-year-error" : undefined}
              onInput={(e) => setYear((e.target as HTMLInputElement).value)}
            />
          </label>
          <button type="submit" class="primary">
            Search
          </button>
        </form>
        {yearError && (
          <p class="message error" id="identify-year-error">
            A year has four digits, or leave it empty for any year.
          </p>
        )}
        {pickError !== null && <MatchProblem error={pickError} />}
        <Results search={search} picking={picking} config={config} onPick={(c) => void pick(c)} onRetry={() => run(search.q, search.year)} />
      </div>
    </Dialog>
  );
}

// Why a lookup or a pick failed. Lookups that are off are no fault of the moment: the words say how to
// turn them on, with the way to the sign-in.
export function MatchProblem({ error, onRetry }: { error: unknown; onRetry?: () => void }) {
  if (lookupsOff(error))
    return (
      <p class="message notice" role="alert" data-testid="identify-error">
        TMDB lookups are off on this server. Set <code>TMDB_API_KEY</code> in the server's environment and restart it, or sign the
        server in to your account under <a href="/settings/account">Settings → Account</a>.
      </p>
    );
  return (
    <p class="message error" role="alert" data-testid="identify-error">
      {errorText(error)}{" "}
      {onRetry && (
        <button type="button" onClick={onRetry}>
          Try again
        </button>
      )}
    </p>
  );
}

function Results({
  search,
  picking,
  config,
  onPick,
  onRetry,
}: {
  search: Search;
  picking: number | null;
  config: ServerConfig | null;
  onPick: (c: Candidate) => void;
  onRetry: () => void;
}) {
  if (search.state === "loading")
    return (
      <p class="message scan-line" role="status" aria-busy="true" data-testid="identify-loading">
        <span class="spinner" aria-hidden="true" />
        Searching TMDB…
      </p>
    );
  if (search.state === "error")
    return <MatchProblem error={search.error} onRetry={lookupsOff(search.error) ? undefined : onRetry} />;
  if (search.list.length === 0)
    return (
      <p class="message" role="status" data-testid="identify-empty">
        {noMatchesText(search.q, search.year)} Try another spelling{search.year ? " or leave the year empty" : ""}.
      </p>
    );
  return (
    <ul class="candidates" aria-label="TMDB entries" data-testid="candidates">
      {search.list.map((c) => {
        const poster = imageUrl(config, c.poster_path, "poster");
        const title = c.title || "Untitled";
        return (
          <li key={`${c.media_type}-${c.tmdb_id}`}>
            <button type="button" class="candidate" disabled={picking !== null} aria-busy={picking === c.tmdb_id} onClick={() => onPick(c)}>
              {poster ? (
                <img src={poster} alt="" loading="lazy" />
              ) : (
                <span class="placeholder" aria-hidden="true">
                  <span>{title}</span>
                </span>
              )}
              <span class="candidate-text">
                <strong>
                  {title}
                  {c.year ? <span class="muted"> ({c.year})</span> : null}
                </strong>
                {picking === c.tmdb_id ? <span class="muted">Matching…</span> : c.overview && <span class="candidate-overview">{c.overview}</span>}
              </span>
            </button>
          </li>
        );
      })}
    </ul>
  );
}
