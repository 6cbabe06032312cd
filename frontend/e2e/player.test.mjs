// The player against the real server and ffmpeg: where a seek really lands when the server copies the picture
// (from the keyframe before the asked second) and when it encodes it (from that second), subtitles at their
// film time on both roads, the sessions a player lets go of, finished episodes that stay watched, the keys,
// and the phone layout. Seek and audio-switch times are printed, not asserted.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { addAndScan, artifactsDir, launchBrowser, newPage, removeTree, screenshot, seekBarTo, startServer, waitPlaying } from "./support.mjs";

function ffmpeg(args) {
  execFileSync(process.env.FFMPEG_BIN || "ffmpeg", ["-nostdin", "-hide_banner", "-loglevel", "error", "-y", ...args], { stdio: "inherit" });
}

const CUES = "1\n00:00:00,500 --> 00:00:11,900\nBefore\n\n2\n00:00:12,000 --> 00:00:20,000\nTwelve\n\n";

// 30 s at 320x180, 15 frames/s, a keyframe exactly every 4 s, two audio tracks and a subtitle whose cue "Twelve"
// starts at 12 s. A 10-bit picture is one no browser decodes: the server encodes it instead of copying it.
function film(path, srt, tenBit) {
  ffmpeg([
    ...["-f", "lavfi", "-i", "testsrc2=size=320x180:rate=15:duration=30"],
    ...["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=30"],
    ...["-f", "lavfi", "-i", "sine=frequency=880:sample_rate=48000:duration=30"],
    ...["-i", srt, "-map", "0:v", "-map", "1:a", "-map", "2:a", "-map", "3:s"],
    ...["-c:v", "libx264", "-preset", "ultrafast", "-x264-params", "keyint=60:min-keyint=60:scenecut=0"],
    ...["-pix_fmt", tenBit ? "yuv420p10le" : "yuv420p", "-c:a", "aac", "-b:a", "48k", "-c:s", "srt"],
    ...["-metadata:s:a:0", "language=eng", "-metadata:s:a:0", "title=English"],
    ...["-metadata:s:a:1", "language=fre", "-metadata:s:a:1", "title=Français", "-metadata:s:s:0", "language=eng"],
    ...["-disposition:v:0", "default", "-disposition:a:0", "default", "-disposition:a:1", "0", "-disposition:s:0", "0"],
    path,
  ]);
}

function episode(path, seconds = 4) {
  ffmpeg([
    ...["-f", "lavfi", "-i", `testsrc2=size=320x180:rate=15:duration=${seconds}`, "-f", "lavfi", "-i", `sine=duration=${seconds}`],
    ...["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "48k", "-movflags", "+faststart", path],
  ]);
}

let root;
let server;
let browser;
let page;
const ids = {};
const deleted = [];

before(async () => {
  root = mkdtempSync(join(tmpdir(), "vidloom-player-"));
  const lib = join(root, "library");
  mkdirSync(join(lib, "Movies"), { recursive: true });
  mkdirSync(join(lib, "Shows", "Loop Show"), { recursive: true });
  const srt = join(root, "cues.srt");
  writeFileSync(srt, CUES);
  film(join(lib, "Movies", "Copied Picture (2022).mkv"), srt, false);
  film(join(lib, "Movies", "Encoded Picture (2022).mkv"), srt, true);
  for (const n of [1, 2, 3]) episode(join(lib, "Shows", "Loop Show", `Loop Show S01E0${n}.mp4`));
  episode(join(lib, "Movies", "Half Downloaded (2023).mp4"), 60);
  server = await startServer(root);
  await addAndScan(server, lib);
  for (const m of await server.api("GET", "/api/library/movies")) {
    const name = m.title || m.parsed_title;
    ids[name.startsWith("Copied") ? "copied" : name.startsWith("Half") ? "partial" : "encoded"] = m.id;
  }
  const [show] = await server.api("GET", "/api/library/shows");
  const key = show.show_tmdb_id ? String(show.show_tmdb_id) : `name:${show.title}`;
  for (const e of await server.api("GET", `/api/library/shows/${encodeURIComponent(key)}/episodes`)) ids[`e${e.episode}`] = e.id;
  browser = await launchBrowser();
  page = await newPage(browser);
  page.on("request", (r) => r.method() === "DELETE" && deleted.push(new URL(r.url()).pathname));
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (root) removeTree(root);
});

// The film's own time of the page's video: where its stream starts plus the stream's clock.
const filmTime = () => page.evaluate(() => {
  const v = document.querySelector("video");
  return Number(v.dataset.start) + v.currentTime;
});

// Plays from `from` until `until` seconds of film time have passed; resolves to the film time at which the
// chosen subtitle track first showed `text`.
function cueShownAt(text) {
  return page.evaluate(
    (wanted) =>
      new Promise((resolve, reject) => {
        const v = document.querySelector("video");
        const giveUp = setTimeout(() => reject(new Error(`cue ${wanted} never showed`)), 30000);
        const poll = setInterval(() => {
          const track = Array.from(v.textTracks).find((t) => t.label === "chosen");
          if (!track?.activeCues || v.dataset.start === "") return;
          if (Array.from(track.activeCues).some((c) => c.text === wanted)) {
            clearInterval(poll);
            clearTimeout(giveUp);
            resolve(Number(v.dataset.start) + v.currentTime);
          }
        }, 5);
      }),
    text,
  );
}

// Makes an item look like a download whose first half is on disk, as the server shows one: the item is
// flagged downloading, its piece map says so, and its stream answers only that half (416 past it). These
// answers stand in for a download so that every way of seeking can be tried quickly on a small film; the
// downloads tests play a real one through transmission-daemon.
async function halfDownloaded(p, id) {
  const size = Number((await fetch(`${server.base}/api/stream/${id}`, { method: "HEAD" })).headers.get("content-length"));
  const prefix = Math.floor(size / 2);
  const seen = { pieceMaps: 0, refused: 0 };
  await p.route(
    (u) => u.pathname === `/api/library/items/${id}`,
    async (route) => {
      const res = await route.fetch();
      await route.fulfill({ response: res, json: { ...(await res.json()), downloading: true } });
    },
  );
  await p.route(
    (u) => u.pathname === `/api/torrents/piecemap/${id}`,
    (route) => {
      seen.pieceMaps++;
      const buckets = Array.from({ length: 120 }, (_, i) => (i < 60 ? 1 : 0));
      const map = { size, downloaded: prefix, progress: 50, streamable_bytes: prefix, streamable_fraction: 0.5, complete: false, buckets };
      return route.fulfill({ json: { ...map, status: "downloading", rate_down: 524288, peers: 2, eta: 90, error: null } });
    },
  );
  await p.route(
    (u) => u.pathname === `/api/stream/${id}`,
    async (route) => {
      const headers = route.request().headers();
      const m = /^bytes=(\d+)-(\d*)$/.exec(headers.range ?? "bytes=0-");
      const start = Number(m[1]);
      if (start >= prefix) {
        seen.refused++;
        return route.fulfill({ status: 416, headers: { "Content-Range": `bytes */${size}`, "X-Streamable-Bytes": String(prefix) }, body: "" });
      }
      const end = Math.min(m[2] ? Number(m[2]) : size - 1, prefix - 1);
      return route.fulfill({ response: await route.fetch({ headers: { ...headers, range: `bytes=${start}-${end}` } }) });
    },
  );
  return seen;
}

async function chooseSubtitles() {
  await page.getByRole("button", { name: "Subtitles" }).click();
  await page.getByTestId("subtitle-menu").getByRole("menuitemradio").nth(1).click();
}

describe("the player", { concurrency: false }, () => {
  // Resumed at 20 s, then sought back to 11 s: before the stream's start, so a new one starts there.
  for (const [kind, start] of [
    ["copied", 8],
    ["encoded", 11],
  ]) {
    it(`keeps the clock, the subtitles and the saved position on film time after a seek (${kind} picture)`, async () => {
      await server.api("POST", `/api/progress/${ids[kind]}`, { position: 20, duration: 30 });
      await page.goto(`${server.base}/play/${ids[kind]}`);
      await page.waitForSelector('[data-testid="player"][data-mode="hls"]');
      await waitPlaying(page, 0.3, 60000);
      await chooseSubtitles();
      await seekBarTo(page, 11);
      // A copy starts at the keyframe at 8 s, an encode at 11 s; the player learns which from the server.
      // The new stream's start replaces the old one's once the server has answered for it.
      await page
        .waitForFunction(
          (expected) => {
            const v = document.querySelector("video");
            return v.dataset.offset === "11" && v.dataset.start !== "" && Math.abs(Number(v.dataset.start) - expected) < 0.1;
          },
          start,
          { timeout: 20000 },
        )
        .catch(() => undefined);
      const real = Number(await page.locator("video").getAttribute("data-start"));
      assert.ok(Math.abs(real - start) < 0.1, `stream starts at ${real}, expected ${start}`);
      const shown = await cueShownAt("Twelve");
      console.log(`# ${kind}: cue at 12.000 s shown at film time ${shown.toFixed(3)} s (stream starts at ${real} s)`);
      // Cues change on the media element's time updates (up to a quarter of a second apart).
      assert.ok(shown >= 11.95 && shown < 12.35, `cue shown at ${shown}`);
      // The time shown follows (on the next time update).
      await page.waitForFunction(() => /^0:1[23] \//.test(document.querySelector('[data-testid="time"]').textContent), undefined, { timeout: 2000 });
      // Controls up: the cue is lifted above them.
      await page.mouse.move(640, 300);
      await page.mouse.move(650, 310);
      await page.waitForTimeout(300);
      await screenshot(page, `player-01-subtitles-${kind}`);
      // Leaving saves the film's position, not the stream's.
      const here = await filmTime();
      await page.goto(`${server.base}/movies`);
      await page.waitForLoadState("networkidle");
      const saved = (await server.api("GET", `/api/library/items/${ids[kind]}`)).position_seconds;
      assert.ok(Math.abs(saved - here) < 0.6, `saved ${saved}, was at ${here}`);
      // The sessions it played were let go of: the one it resumed in, then the one it left.
      assert.ok(deleted.includes(`/api/hls/${ids[kind]}/a0/o20`), deleted.join(" "));
      assert.ok(deleted.includes(`/api/hls/${ids[kind]}/a0/o11`), deleted.join(" "));
    });
  }

  it("seeks and switches audio on a copied MKV (times printed)", async () => {
    await server.api("POST", `/api/progress/${ids.copied}`, { position: 20, duration: 30 });
    await page.goto(`${server.base}/play/${ids.copied}`);
    await waitPlaying(page, 0.5, 60000);
    const seekStarted = Date.now();
    await seekBarTo(page, 5);  // before the stream's start: a new session
    await page.waitForFunction(() => {
      const v = document.querySelector("video");
      return v.dataset.offset === "5" && v.dataset.start !== "" && !v.paused && Number(v.dataset.start) + v.currentTime > 5.05;
    }, undefined, { timeout: 60000 });
    const seekMs = Date.now() - seekStarted;
    const switchStarted = Date.now();
    await page.getByRole("button", { name: "Audio" }).click();
    await page.getByTestId("audio-menu").getByRole("menuitemradio", { name: /Français/ }).click();
    await page.waitForFunction(() => {
      const v = document.querySelector("video");
      return v.dataset.audio === "1" && v.dataset.start !== "" && !v.paused && v.currentTime > 0.05;
    }, undefined, { timeout: 60000 });
    const switchMs = Date.now() - switchStarted;
    console.log(`# copied MKV: seek to playing again ${seekMs} ms, audio switch to playing again ${switchMs} ms (goal: under 1500 ms each on an idle machine)`);
    assert.ok((await filmTime()) > 5);
  });

  it("steps 10 s with the arrow keys after a click on the seek bar", async () => {
    await page.goto(`${server.base}/play/${ids.copied}?from=0`);
    await waitPlaying(page, 0.5, 60000);
    const bar = await page.locator('[data-testid="seekbar"] input').boundingBox();
    await page.mouse.click(bar.x + bar.width * 0.1, bar.y + bar.height / 2);  // about 3 s
    await page.waitForFunction(() => document.querySelector("video").dataset.start !== "");
    const before = await filmTime();
    await page.keyboard.press("ArrowRight");
    await page.waitForFunction((t) => {
      const v = document.querySelector("video");
      return v.dataset.start !== "" && Number(v.dataset.start) + v.currentTime >= t;
    }, before + 9.5, { timeout: 60000 });
    const after = await filmTime();
    assert.ok(after - before >= 9.5 && after - before < 11.5, `from ${before} to ${after}`);
  });

  it("keeps a download's resume point and seeks within its downloaded half, and says so", async () => {
    const p = await newPage(browser);
    try {
      const seen = await halfDownloaded(p, ids.partial);
      await server.api("POST", `/api/progress/${ids.partial}`, { position: 45, duration: 60 });
      await p.goto(`${server.base}/play/${ids.partial}`);
      // Half of 60 s is 30 s, less the margin kept for an uneven bitrate: it resumes at about 27 s, not 45 s.
      const note = p.getByTestId("player-held");
      await note.waitFor();
      assert.match(await note.textContent(), /^Only the first 0:2[67] has downloaded so far/);
      await waitPlaying(p, 26.5);
      const at = await p.evaluate(() => document.querySelector("video").currentTime);
      assert.ok(at < 30, `resumed at ${at}`);
      const share = await p.evaluate(() => {
        const bar = document.querySelector('[data-testid="seek-available"]');
        return bar.getBoundingClientRect().width / bar.parentElement.getBoundingClientRect().width;
      });
      assert.ok(share > 0.44 && share < 0.52, `the seek bar shows ${share} as downloaded`);
      assert.match(await p.getByRole("slider", { name: "Seek" }).getAttribute("aria-valuetext"), /of 1:00, 0:2\d downloaded$/);
      await p.mouse.move(640, 650);
      await screenshot(p, "player-03-downloading");

      // The seek bar, the arrow key and the step button all stop at the edge.
      for (const seek of [() => seekBarTo(p, 50), () => p.keyboard.press("ArrowRight"), () => p.getByRole("button", { name: "Forward 10 seconds" }).click()]) {
        await seek();
        await note.waitFor();
        const state = await p.evaluate(() => ({ time: document.querySelector("video").currentTime, bar: Number(document.querySelector('[data-testid="seekbar"] input').value) }));
        // At the edge (about 27 s) or where it has played to since: short of the half's 30 s in any case.
        assert.ok(state.time < 30 && state.bar < 30, `went past the download: ${JSON.stringify(state)}`);
      }
      assert.ok(seen.pieceMaps >= 2, `piece map asked ${seen.pieceMaps} times`);
      await p.setViewportSize({ width: 390, height: 844 });
      await p.mouse.move(200, 600);
      await screenshot(p, "player-03-downloading-phone");
    } finally {
      await p.context().close();
    }
  });

  it("leaves a finished episode watched, by 'Play now' and by the countdown", async () => {
    await page.goto(`${server.base}/play/${ids.e1}?from=0`);
    await page.waitForSelector('[data-testid="next-episode"]', { timeout: 30000 });
    // An assumed intro of 3 s would cover most of a 4 s episode: not offered.
    assert.equal(await page.getByRole("button", { name: "Skip intro" }).count(), 0);
    await page.getByRole("button", { name: "Play now" }).click();
    await page.waitForURL(new RegExp(`/play/${ids.e2}`));
    await page.waitForSelector('[data-testid="next-episode"]', { timeout: 30000 });
    await page.waitForURL(new RegExp(`/play/${ids.e3}`), { timeout: 20000 });
    await waitPlaying(page, 0.5);
    await page.goto(`${server.base}/movies`);
    await page.waitForLoadState("networkidle");
    for (const e of ["e1", "e2"]) {
      const item = await server.api("GET", `/api/library/items/${ids[e]}`);
      assert.equal(item.watched, true, `${e} is no longer watched: position ${item.position_seconds}`);
    }
  });

  it("keeps the phone's controls on one row, with subtitles over the picture", async () => {
    const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
    await phone.addInitScript(() => {
      const play = HTMLMediaElement.prototype.play;
      HTMLMediaElement.prototype.play = function () {
        this.muted = true;
        return play.call(this);
      };
    });
    const p = await phone.newPage();
    await p.goto(`${server.base}/play/${ids.copied}?from=0`);
    await p.waitForFunction(() => {
      const v = document.querySelector("video");
      return v && !v.paused && v.currentTime > 0.3;
    }, undefined, { timeout: 60000 });
    await p.getByRole("button", { name: "Subtitles" }).click();
    await p.getByTestId("subtitle-menu").getByRole("menuitemradio").nth(1).click();
    await p.mouse.move(200, 400);
    const layout = await p.evaluate(() => {
      const row = document.querySelector(".player .buttons");
      const shown = Array.from(row.children).filter((c) => c.getBoundingClientRect().width > 0);
      const boxes = shown.map((c) => c.getBoundingClientRect());
      const v = document.querySelector("video").getBoundingClientRect();
      return { tops: boxes.map((b) => Math.round(b.top + b.height / 2)), right: Math.max(...boxes.map((b) => b.right)), width: innerWidth, video: { top: v.top, height: v.height } };
    });
    assert.ok(Math.max(...layout.tops) - Math.min(...layout.tops) <= 4, `controls on several rows: ${layout.tops}`);
    assert.ok(layout.right <= layout.width, `controls run off the screen: ${layout.right} > ${layout.width}`);
    // The video element is the picture's own size (16:9 across the phone's width), so cues land on the picture.
    assert.ok(Math.abs(layout.video.height - (390 * 9) / 16) < 2, `video box ${layout.video.height} high`);
    await p.waitForTimeout(600);
    await p.screenshot({ path: join(artifactsDir, "player-02-phone.png") });
    await phone.close();
  });
});
