import { useEffect, useState } from "preact/hooks";
import { useLoad } from "../context";
import { Poster } from "../components/Poster";
import { displayTitle, displayYear, progressFraction } from "../urls";
import type { Media } from "../types";

export type MovieSort = "title" | "title-desc" | "year" | "added";

export function sortMovies(movies: Media[], sort: MovieSort): Media[] {
  const byTitle = (a: Media, b: Media) => displayTitle(a).localeCompare(displayTitle(b), undefined, { sensitivity: "base", numeric: true });
  const list = [...movies];
  switch (sort) {
    case "title":
      return list.sort(byTitle);
    case "title-desc":
      return list.sort((a, b) => byTitle(b, a));
    case "year":
      return list.sort((a, b) => (displayYear(b) ?? -Infinity) - (displayYear(a) ?? -Infinity) || byTitle(a, b));
    case "added":
      return list.sort((a, b) => b.id - a.id);
  }
}

export function Movies() {
  const initial = new URLSearchParams(location.search);
  const [q, setQ] = useState(initial.get("q") ?? "");
  const [query, setQuery] = useState(q);
  const [sort, setSort] = useState<MovieSort>((initial.get("sort") as MovieSort) || "title");

  // Ask the server once typing pauses; the address keeps the search for back and reload.
  useEffect(() => {
    const t = setTimeout(() => setQuery(q.trim()), 250);
    return () => clearTimeout(t);
  }, [q]);
  useEffect(() => {
    const params = new URLSearchParams();
    if (query) params.set("q", query);
    if (sort !== "title") params.set("sort", sort);
    const search = params.toString();
    history.replaceState(null, "", `/movies${search ? `?${search}` : ""}`);
  }, [query, sort]);

  const movies = useLoad((api, signal) => api.movies(query || undefined, signal), [query]);
  const list = movies.data ? sortMovies(movies.data, sort) : [];

  return (
    <main class="page">
      <div class="toolbar">
        <h1>Movies</h1>
        <input type="search" name="q" placeholder="Search titles" aria-label="Search movies" value={q} onInput={(e) => setQ((e.target as HTMLInputElement).value)} />
        <select name="sort" aria-label="Sort" value={sort} onChange={(e) => setSort((e.target as HTMLSelectElement).value as MovieSort)}>
          <option value="title">Title A–Z</option>
          <option value="title-desc">Title Z–A</option>
          <option value="year">Year, newest first</option>
          <option value="added">Recently added</option>
        </select>
      </div>
      {movies.error && <p class="message error">{movies.error.message}</p>}
      {movies.data && list.length === 0 && <p class="message">{query ? `No movie matches “${query}”.` : "No movies yet."}</p>}
      <div class="grid" data-testid="movie-grid" aria-busy={movies.loading}>
        {list.map((m) => (
          <Poster key={m.id} href={`/item/${m.id}`} title={displayTitle(m)} subtitle={displayYear(m)?.toString()} posterPath={m.poster_path} progress={progressFraction(m)} frameOf={m} />
        ))}
      </div>
    </main>
  );
}
