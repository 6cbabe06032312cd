import { describe, expect, it } from "vitest";
import { sortMovies } from "./Movies";
import { groupBySeason } from "./Shows";
import type { Media } from "../types";

function media(id: number, over: Partial<Media>): Media {
  return { id, parsed_title: "", title: null, year: null, season: null, episode: null, ...over } as Media;
}

describe("movie sorting", () => {
  const list = [
    media(1, { title: "alien", year: 1979 }),
    media(2, { parsed_title: "Zodiac", year: 2007 }),
    media(3, { title: "Heat", year: null }),
    media(4, { title: "Movie 10", year: 2007 }),
    media(5, { title: "Movie 9", year: 2001 }),
  ];
  it.each([
    ["title", [1, 3, 5, 4, 2]],
    ["title-desc", [2, 4, 5, 3, 1]],
    ["year", [4, 2, 5, 1, 3]],
    ["added", [5, 4, 3, 2, 1]],
  ] as const)("by %s", (sort, ids) => {
    expect(sortMovies(list, sort).map((m) => m.id)).toEqual(ids);
  });
});

describe("seasons", () => {
  it("groups episodes by season, specials first, keeping the server's order inside", () => {
    const eps = [media(1, { season: 1, episode: 1 }), media(2, { season: 1, episode: 2 }), media(3, { season: 0, episode: 1 }), media(4, { season: 2, episode: 1 }), media(5, {})];
    expect(groupBySeason(eps).map(([s, e]) => [s, e.map((m) => m.id)])).toEqual([
      [0, [3, 5]],
      [1, [1, 2]],
      [2, [4]],
    ]);
  });
});
