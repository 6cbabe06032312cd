import { describe, expect, it } from "vitest";
import { hitHref, hitLabel, moveActive } from "./librarySearch";
import type { LibraryHit, Media } from "./types";

const media: Media = {
  id: 7,
  source_id: 1,
  media_type: "movie",
  parsed_title: "Amelie",
  title: "Amélie",
  year: 2001,
  season: null,
  episode: null,
  overview: null,
  poster_path: null,
  backdrop_path: null,
  rating: null,
  release_date: null,
  runtime: null,
  genres: null,
  cast: null,
  container: "mkv",
  filename: "a.mkv",
  matched: true,
  downloading: false,
  position_seconds: 0,
  duration_seconds: 0,
  watched: false,
};
const show = { show_tmdb_id: null, title: "Alien / Nation", poster_path: null, backdrop_path: null, overview: null, rating: null, genres: null, cast: null, episode_count: 1 };

describe("library search answers", () => {
  const cases: { what: string; hit: LibraryHit; href: string; title: string; detail: string }[] = [
    { what: "a film", hit: { kind: "movie", ...media }, href: "/item/7", title: "Amélie", detail: "Film · 2001" },
    {
      what: "an episode named by its show",
      hit: { kind: "episode", ...media, id: 9, media_type: "episode", parsed_title: "Lost", title: null, season: 1, episode: 2 },
      href: "/item/9",
      title: "Lost S01E02",
      detail: "Episode",
    },
    {
      what: "an episode with a name of its own",
      hit: { kind: "episode", ...media, id: 10, media_type: "episode", parsed_title: "Lost", title: "Pilot", season: 1, episode: 1 },
      href: "/item/10",
      title: "Lost S01E01",
      detail: "Episode · Pilot",
    },
    { what: "a show without an id", hit: { kind: "show", ...show }, href: "/shows/name%3AAlien%20%2F%20Nation", title: "Alien / Nation", detail: "Show · 1 episode" },
    { what: "a show with an id", hit: { kind: "show", ...show, show_tmdb_id: 42, episode_count: 3 }, href: "/shows/42", title: "Alien / Nation", detail: "Show · 3 episodes" },
  ];
  for (const c of cases) {
    it(`shows ${c.what} and opens its page`, () => {
      expect(hitHref(c.hit)).toBe(c.href);
      expect(hitLabel(c.hit)).toEqual({ title: c.title, detail: c.detail });
    });
  }

  it("moves between the box and the answers without wrapping", () => {
    expect(moveActive(-1, 3, "ArrowDown")).toBe(0);
    expect(moveActive(2, 3, "ArrowDown")).toBe(2);
    expect(moveActive(0, 3, "ArrowUp")).toBe(-1);
    expect(moveActive(-1, 0, "ArrowDown")).toBe(-1);
  });
});
