import { describe, expect, it } from "vitest";
import { pickNearest, type Box, type Direction } from "./spatial";

const box = (left: number, top: number, w = 100, h = 150): Box => ({ left, top, right: left + w, bottom: top + h });

// Two rows of three posters, and a navigation link above them.
const layout: [string, Box][] = [
  ["nav", box(0, 0, 60, 30)],
  ["a1", box(0, 100)],
  ["a2", box(120, 100)],
  ["a3", box(240, 100)],
  ["b1", box(0, 300)],
  ["b2", box(120, 300)],
  ["b3", box(240, 300)],
];

describe("pickNearest", () => {
  it.each([
    ["a2", "right", "a3"],
    ["a2", "left", "a1"],
    ["a2", "down", "b2"],
    ["b3", "up", "a3"],
    ["a3", "right", null],
    ["a1", "up", "nav"],
    ["b1", "down", null],
  ] as [string, Direction, string | null][])("from %s going %s reaches %s", (from, dir, expected) => {
    const start = layout.find(([n]) => n === from)![1];
    expect(pickNearest(start, layout.filter(([n]) => n !== from), dir)).toBe(expected);
  });
});
