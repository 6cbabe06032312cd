import { describe, expect, it } from "vitest";
import { ProgressReporter, resumePosition } from "./progress";

function clocked() {
  let now = 1_000_000;
  const sent: [number, number][] = [];
  const reporter = new ProgressReporter((p, d) => sent.push([p, d]), () => now);
  return { reporter, sent, advance: (ms: number) => (now += ms) };
}

describe("ProgressReporter", () => {
  it("reports at most once per 10 seconds of time updates", () => {
    const { reporter, sent, advance } = clocked();
    // Time updates arrive about four times a second for 25 seconds.
    for (let i = 0; i <= 100; i++) {
      reporter.tick(i * 0.25, 600);
      advance(250);
    }
    expect(sent).toEqual([
      [0, 600],
      [10, 600],
      [20, 600],
    ]);
  });

  it("reports at once on pause, and not twice for the same position", () => {
    const { reporter, sent, advance } = clocked();
    reporter.tick(1, 600);
    advance(2000);
    reporter.flush(3.04, 600);
    reporter.flush(3.04, 600);
    expect(sent).toEqual([
      [1, 600],
      [3, 600],
    ]);
  });

  it("restarts the 10 seconds after a pause's report", () => {
    const { reporter, sent, advance } = clocked();
    reporter.flush(50, 600);
    advance(9000);
    reporter.tick(59, 600);
    advance(1000);
    reporter.tick(60, 600);
    expect(sent.map(([p]) => p)).toEqual([50, 60]);
  });

  it("sends duration 0 when the length is unknown, and nothing for a position that is not a number", () => {
    const { reporter, sent } = clocked();
    reporter.flush(NaN, 100);
    reporter.flush(5, Infinity);
    expect(sent).toEqual([[5, 0]]);
  });
});

describe("the end of an item", () => {
  it("reports the end and nothing after it until playback starts again", () => {
    const { reporter, sent, advance } = clocked();
    reporter.tick(100, 120);
    reporter.finish(120, 120);
    // The countdown to the next episode, the unload's pause, leaving the page: none of it reaches the server.
    advance(20_000);
    reporter.flush(0, 120);
    reporter.tick(0.1, 120);
    expect(sent).toEqual([
      [100, 120],
      [120, 120],
    ]);
    reporter.reopen();
    reporter.flush(30, 120);
    expect(sent[sent.length - 1]).toEqual([30, 120]);
  });
});

describe("resumePosition", () => {
  it.each([
    [0, 100, 0],
    [4, 100, 0],
    [30, 100, 30],
    [95, 100, 0],
    [30, 0, 30],
  ])("saved %s of %s starts at %s", (saved, duration, start) => {
    expect(resumePosition(saved, duration)).toBe(start);
  });
});
