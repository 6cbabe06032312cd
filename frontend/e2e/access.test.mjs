// Keyboard, remote and screen-reader use: axe-core's WCAG 2.1 AA audit of every screen at desktop and
// phone sizes, a whole evening by keyboard alone (from Home to a film, its subtitles, back, and the
// add-source form cancelled) with the focus never dropped on the page body, and a transcoded first play
// that starts at its start rather than at the growing playlist's end.
import assert from "node:assert/strict";
import { chmodSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { addAndScan, launchBrowser, makeLibrary, newPage, removeTree, screenshot, seekBarTo, startServer, video, waitPlaying } from "./support.mjs";

const AXE = createRequire(import.meta.url).resolve("axe-core/axe.min.js");
const WCAG_AA = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"];

let library;
let server;
let browser;
let page;
const ids = {};

before(async () => {
  library = makeLibrary();
  // Long enough that its transcode is still being written when the player first reads the playlist.
  video(join(library.lib, "Movies", "Long Road (2022).mkv"), 240, { container: "mkv" });
  // Long enough for a picture of the seek bar's preview near its end, where the next-episode card shows.
  video(join(library.lib, "Shows", "Long Show", "Long Show S01E01.mp4"), 60);
  video(join(library.lib, "Shows", "Long Show", "Long Show S01E02.mp4"), 4);
  // ffmpeg as the server runs it, but reading its input at twenty times the speed of playing: a transcode
  // whose playlist keeps growing for a while, as a long film's does on any machine.
  const ffmpeg = join(library.root, "ffmpeg-paced");
  writeFileSync(ffmpeg, '#!/bin/sh\nexec ffmpeg -readrate 20 "$@"\n');
  chmodSync(ffmpeg, 0o755);
  server = await startServer(library.root, { FFMPEG_BIN: ffmpeg });
  await addAndScan(server, library.lib);
  const movies = await server.api("GET", "/api/library/movies");
  for (const [key, title] of [
    ["film", "Big Buck Test"],
    ["mkv", "Dual Audio"],
    ["long", "Long Road"],
  ])
    ids[key] = movies.find((m) => m.parsed_title === title || m.title === title).id;
  browser = await launchBrowser();
  page = await newPage(browser);
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (library) removeTree(library.root);
});

// What has the focus, in words a failed assertion can show.
function focused() {
  return page.evaluate(() => {
    const el = document.activeElement;
    return {
      body: !el || el === document.body,
      tag: el?.tagName.toLowerCase(),
      testId: el?.getAttribute("data-testid") ?? null,
      href: el?.getAttribute("href") ?? null,
      label: el?.getAttribute("aria-label") ?? null,
      role: el?.getAttribute("role") ?? null,
      checked: el?.getAttribute("aria-checked") ?? null,
      text: el?.textContent?.trim().slice(0, 60) ?? "",
      inForm: !!el?.closest("form"),
    };
  });
}

// Waits (with a deadline) until the focus is on what `test` accepts; the page's own code may move it once
// a screen has loaded.
async function focusSettles(test, what, timeout = 10000) {
  const deadline = Date.now() + timeout;
  let now;
  for (;;) {
    now = await focused();
    if (!now.body && test(now)) return now;
    if (Date.now() > deadline) assert.fail(`the focus should be on ${what}, is on ${JSON.stringify(now)}`);
    await page.waitForTimeout(50);
  }
}

async function press(key) {
  const was = await focused();
  await page.keyboard.press(key);
  const now = await focused();
  assert.equal(now.body, false, `after ${key} on ${JSON.stringify(was)} the focus is on the page body`);
  return now;
}

// Tabs (or Shift+Tabs) until the focus is on what `test` accepts, never through the page body.
async function tabTo(test, what, key = "Tab", limit = 40) {
  for (let i = 0; i < limit; i++) {
    const now = await press(key);
    if (test(now)) return now;
  }
  assert.fail(`${limit} presses of ${key} did not reach ${what}`);
}

async function audit(name) {
  if (!(await page.evaluate(() => "axe" in window))) await page.addScriptTag({ path: AXE });
  const result = await page.evaluate((tags) => window.axe.run(document, { runOnly: { type: "tag", values: tags }, resultTypes: ["violations"] }), WCAG_AA);
  return result.violations.map((v) => ({ screen: name, id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.map((n) => n.target.join(" ")).slice(0, 5) }));
}

// Every screen, its address and what shows once it has loaded.
function screens() {
  const showKey = encodeURIComponent("name:Test Show");
  return [
    ["home", "/", '[data-testid="row-movies"]'],
    ["movies", "/movies", '[data-testid="movie-grid"] .card'],
    ["shows", "/shows", '[data-testid="show-grid"] .card'],
    ["show", `/shows/${showKey}`, '[data-testid="episode"]'],
    ["details", `/item/${ids.film}`, '[data-testid="play"]'],
    ["player", `/play/${ids.film}`, '[data-testid="player"][data-mode="direct"]'],
    ["settings-sources", "/settings/sources", '[data-testid="source-list"] li'],
    ["settings-add-source", "/settings/sources/new", '[data-testid="source-form"]'],
    ["settings-torrents", "/settings/torrents", ".settings-body h2"],
    ["settings-clouds", "/settings/clouds", ".settings-body h2"],
    ["settings-account", "/settings/account", ".settings-body h2"],
    ["settings-server", "/settings/server", ".settings-body h2"],
    ["welcome", "/welcome", '[data-testid="source-form"]'],
  ];
}

describe("access", { concurrency: false }, () => {
  it("finds no serious or critical WCAG 2.1 AA violation on any screen, at desktop and phone sizes", async () => {
    const found = [];
    for (const [size, viewport] of [
      ["desktop", { width: 1280, height: 720 }],
      ["phone", { width: 390, height: 844 }],
    ]) {
      await page.setViewportSize(viewport);
      for (const [name, path, ready] of screens()) {
        await page.goto(server.base + path);
        await page.waitForSelector(ready);
        await page.waitForFunction(() => !document.querySelector('[aria-busy="true"]'));
        found.push(...(await audit(`${name} (${size})`)));
        await screenshot(page, `access-${name}-${size}`);
      }
    }
    for (const v of found) console.log(`axe: ${v.screen}: ${v.impact} ${v.id}: ${v.help} at ${v.nodes.join(", ")}`);
    const grave = found.filter((v) => v.impact === "serious" || v.impact === "critical");
    assert.deepEqual(grave, [], "serious or critical violations");
    await page.setViewportSize({ width: 1280, height: 720 });
  });

  it("goes from Home through a film, its subtitles and back, to a cancelled add-source form, by keyboard alone", async () => {
    await page.goto(server.base + "/");
    await page.getByTestId("row-movies").waitFor();
    // Home to the film's poster, and its details page with the focus on Play.
    await tabTo((f) => f.href === `/item/${ids.film}`, "the film's poster");
    await press("Enter");
    await page.waitForURL(`**/item/${ids.film}`);
    await focusSettles((f) => f.testId === "play", "Play on the details page");

    // The player starts with the focus on Play/Pause.
    await press("Enter");
    await page.waitForURL(`**/play/${ids.film}`);
    await focusSettles((f) => f.testId === "play-pause", "Play/Pause");
    await waitPlaying(page, 0.5);
    await focusSettles((f) => f.testId === "play-pause", "Play/Pause once the film plays");

    // The subtitles menu: Enter opens it on the checked choice, the arrows move, Enter chooses and the
    // focus is back on the menu's button.
    await tabTo((f) => f.label === "Subtitles, CC", "the Subtitles button");
    await press("Enter");
    let now = await focusSettles((f) => f.role === "menuitemradio", "a choice of the menu");
    assert.deepEqual([now.checked, now.text], ["true", "Off"]);
    now = await press("ArrowDown");
    assert.match(now.text, /English/);
    now = await press("ArrowUp");
    assert.equal(now.text, "Off");
    now = await press("End");
    assert.match(now.text, /English/);
    now = await press("Enter");
    assert.equal(now.label, "Subtitles, CC");
    assert.equal(await page.getByTestId("subtitle-menu").count(), 0);
    await page.waitForFunction(() => document.querySelector("video track")?.track.mode === "showing");
    await screenshot(page, "access-keyboard-subtitles");

    // Space opens it again, on the choice now checked; Escape closes only the menu, not the film.
    await press("Space");
    now = await focusSettles((f) => f.role === "menuitemradio", "a choice of the menu");
    assert.equal(now.checked, "true");
    assert.match(now.text, /English/);
    now = await press("Escape");
    assert.equal(now.label, "Subtitles, CC");
    assert.equal(await page.getByTestId("subtitle-menu").count(), 0);
    assert.match(page.url(), new RegExp(`/play/${ids.film}$`));

    // Escape leaves the player, back to the details page with the focus on Play or Resume.
    await press("Escape");
    await page.waitForURL(`**/item/${ids.film}`);
    await focusSettles((f) => f.testId === "play", "Play or Resume on the details page");

    // Settings from the navigation: the focus starts on the page's heading.
    await tabTo((f) => f.tag === "a" && f.text === "Settings", "the Settings link", "Shift+Tab");
    await press("Enter");
    await page.waitForURL("**/settings/sources");
    await focusSettles((f) => f.tag === "h1" && f.text === "Settings", "the Settings heading");

    // The add-source form starts on its first field; Escape cancels it, back on "Add source".
    await tabTo((f) => f.testId === "add-source", "Add source");
    await press("Enter");
    await page.waitForURL("**/settings/sources/new");
    now = await focusSettles((f) => f.inForm, "the form's first field");
    assert.equal(await page.evaluate(() => document.activeElement === document.querySelector('[data-testid="source-form"]').querySelector("input, select")), true);
    await page.keyboard.press("Escape");
    await page.waitForURL("**/settings/sources");
    await focusSettles((f) => f.testId === "add-source", "Add source");

    // Its Cancel button does the same.
    await press("Enter");
    await page.waitForURL("**/settings/sources/new");
    await focusSettles((f) => f.inForm, "the form's first field");
    await tabTo((f) => f.text === "Cancel", "Cancel");
    await press("Enter");
    await page.waitForURL("**/settings/sources");
    await focusSettles((f) => f.testId === "add-source", "Add source");
  });

  it("names the watch progress of a poster", async () => {
    // Away from any player first, so that no last report of one lands after the position set here.
    await page.goto(server.base + "/settings/sources");
    await page.waitForLoadState("networkidle");
    await server.api("POST", `/api/progress/${ids.film}`, { position: 9, duration: 60 });
    await page.goto(server.base + "/movies");
    const bar = page.getByRole("progressbar", { name: "15 % watched" });
    await bar.waitFor();
    assert.equal(await bar.getAttribute("aria-valuenow"), "15");
  });
});

// Waits until the transcode's playlist lists `count` segments, or is complete.
async function playlistHolds(url, count) {
  for (const deadline = Date.now() + 30000; Date.now() < deadline; ) {
    const text = await (await fetch(url)).text();
    if ((text.match(/#EXTINF/g) ?? []).length >= count || text.includes("#EXT-X-ENDLIST")) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`${url} did not reach ${count} segments`);
}

describe("next episode", () => {
  it("keeps the next-episode card's buttons over the seek bar's preview", async () => {
    const [first] = await server.api("GET", "/api/library/shows/name:long show/episodes");
    await page.goto(`${server.base}/play/${first.id}?from=0`);
    await waitPlaying(page, 0.5);
    await seekBarTo(page, 58);
    const card = page.getByTestId("next-episode");
    await card.waitFor({ timeout: 20000 });
    const play = await card.getByRole("button", { name: "Play now" }).boundingBox();
    const bar = await page.getByTestId("seekbar").boundingBox();
    // The pointer on the seek bar right under the card's button: the preview rises towards the card.
    await page.mouse.move(play.x + play.width / 2, bar.y + bar.height / 2);
    await page.waitForFunction(() => {
      const img = document.querySelector('[data-testid="scrub-thumb"]');
      return img && img.complete && img.naturalWidth > 0;
    });
    const top = await page.evaluate(({ x, y }) => {
      // The preview lets the pointer through; made solid here, it shows what is painted on top.
      for (const el of document.querySelectorAll('[data-testid="scrub-preview"], [data-testid="scrub-preview"] *')) el.style.pointerEvents = "auto";
      return document.elementFromPoint(x, y)?.closest("button")?.textContent.trim() ?? null;
    }, { x: play.x + play.width / 2, y: play.y + play.height / 2 });
    await screenshot(page, "access-next-episode-over-preview");
    assert.equal(top, "Play now");
    await card.getByRole("button", { name: "Cancel" }).click();
  });
});

describe("transcoded first play", { concurrency: false }, () => {
  // Where the video's own clock stood at its first "playing", and the film's time it maps to. The player's
  // first read of the playlist is held until the transcode has written several segments, as on a fast
  // machine or a slow network: a player that starts at a live playlist's edge then starts well in.
  async function firstPlaying(path) {
    let held = false;
    await page.unroute(/\/index\.m3u8/);
    await page.route(/\/index\.m3u8/, async (route) => {
      if (!held && route.request().resourceType() === "xhr") {
        held = true;
        await playlistHolds(route.request().url(), 6);
      }
      await route.continue();
    });
    await page.goto(server.base + "/movies");
    await page.evaluate(() => {
      window.firstPlaying = null;
      document.addEventListener("playing", (e) => (window.firstPlaying ??= e.target.currentTime), { capture: true });
    });
    await page.evaluate((to) => {
      history.pushState(null, "", to);
      dispatchEvent(new PopStateEvent("popstate"));
    }, path);
    await page.waitForSelector('[data-testid="player"][data-mode="hls"]');
    await page.waitForFunction(() => window.firstPlaying !== null, null, { timeout: 60000 });
    return page.evaluate(() => ({ local: window.firstPlaying, start: Number(document.querySelector("video").dataset.start), offset: Number(document.querySelector("video").dataset.offset) }));
  }

  it("starts at 0:00 while the transcode's playlist is still growing", async () => {
    const at = await firstPlaying(`/play/${ids.long}`);
    assert.equal(at.offset, 0);
    assert.ok(at.local < 2, `the first play starts ${at.local} s in`);
    // Still near the start a moment later: nothing jumped to the playlist's end once it played.
    await page.waitForFunction(() => document.querySelector("video").currentTime > 1);
    assert.ok((await page.evaluate(() => document.querySelector("video").currentTime)) < 8);
    await screenshot(page, "access-hls-first-play");
  });

  it("starts a resumed transcode at its resume point", async () => {
    // Leave the player first, and let its last report of the position land before this one.
    await page.goto(server.base + "/movies");
    await page.waitForLoadState("networkidle");
    await server.api("POST", `/api/progress/${ids.long}`, { position: 100, duration: 240 });
    const at = await firstPlaying(`/play/${ids.long}`);
    assert.equal(at.offset, 100);
    const film = at.start + at.local;
    assert.ok(film >= 99 && film < 102, `the resumed play starts at ${film} s`);
  });

  it("starts a short transcode at 0:00 too", async () => {
    const at = await firstPlaying(`/play/${ids.mkv}`);
    assert.equal(at.offset, 0);
    assert.ok(at.local < 2, `the first play starts ${at.local} s in`);
  });
});
