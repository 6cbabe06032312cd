// Keeping the library right in a real browser against the real server: an unmatched film identified
// through a fake TMDB (its posters answered by the page itself, so nothing leaves this machine), the
// choice surviving a rescan and undone again, an episode identified with its show, lookups that are off,
// the sources list saying how each source keeps current (a watched folder, one beyond the watch limit),
// and a film copied into the watched folder showing up without a scan.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { addAndScan, launchBrowser, newPage, removeTree, screenshotBoth, startJsonService, startServer, video } from "./support.mjs";

const BUNNY = {
  id: 10378,
  title: "Big Buck Bunny",
  release_date: "2008-05-30",
  overview: "A giant rabbit takes revenge on three bullying rodents.",
  poster_path: "/bunny.jpg",
  backdrop_path: "/bunny-bd.jpg",
  vote_average: 6.4,
  runtime: 10,
  genres: [{ id: 16, name: "Animation" }],
  credits: { cast: [{ name: "Frank Rabbit", character: "Bunny", profile_path: null }] },
};
const SINTEL = { id: 45745, title: "Sintel", release_date: "2010-09-27", overview: "A girl searches for her dragon.", poster_path: null };
const SHOW = {
  id: 777,
  name: "The Test Show",
  first_air_date: "2019-04-01",
  overview: "Two episodes of colour bars.",
  poster_path: "/show.jpg",
  backdrop_path: null,
  vote_average: 7.1,
  genres: [{ id: 18, name: "Drama" }],
  credits: { cast: [] },
};
const summary = ({ credits, genres, runtime, ...rest }) => rest;
const episodeAnswer = (n) => () => [200, { id: 9000 + n, name: `Part ${n}`, overview: `Episode ${n} of the test.`, air_date: "2019-04-0" + n, still_path: null }];

let root;
let tmdb;
let server;
let browser;
let page;
let posterPng;

// TMDB's search answers by title; only "Big Buck Bunny" finds anything, so the scan leaves the file unmatched.
function fakeTmdb() {
  const results = (url) => {
    const q = (new URL(url, "http://x").searchParams.get("query") || "").toLowerCase();
    return q === "big buck bunny" ? [summary(BUNNY), SINTEL] : [];
  };
  return startJsonService({
    "GET /3/search/movie": ({ url }) => {
      if (/query=Broken/.test(url)) return [500, { status_message: "Internal error" }];
      const answer = [200, { page: 1, results: results(url), total_results: results(url).length }];
      // A slow TMDB, so that the panel's waiting state can be seen.
      return /query=Slow/.test(url) ? new Promise((ok) => setTimeout(() => ok(answer), 1500)) : answer;
    },
    "GET /3/search/tv": ({ url }) => {
      const found = /query=The(%20|\+)Test(%20|\+)Show/i.test(url) ? [summary(SHOW)] : [];
      return [200, { page: 1, results: found, total_results: found.length }];
    },
    [`GET /3/tv/${SHOW.id}`]: () => [200, SHOW],
    [`GET /3/tv/${SHOW.id}/season/1/episode/1`]: episodeAnswer(1),
    [`GET /3/tv/${SHOW.id}/season/1/episode/2`]: episodeAnswer(2),
    [`GET /3/movie/${BUNNY.id}`]: () => [200, BUNNY],
    [`GET /3/movie/${SINTEL.id}`]: () => [200, { ...SINTEL, genres: [], credits: { cast: [] } }],
  });
}

before(async () => {
  root = mkdtempSync(join(tmpdir(), "vidloom-e2e-"));
  video(join(root, "library", "Movies", "Big Buck Test (2020).mp4"), 4);
  video(join(root, "library", "Shows", "Test Show", "Test Show S01E01.mp4"), 4);
  copyFileSync(join(root, "library", "Shows", "Test Show", "Test Show S01E01.mp4"), join(root, "library", "Shows", "Test Show", "Test Show S01E02.mp4"));
  // A second folder of three that no longer fits under the watch limit once the first (four) is watched.
  mkdirSync(join(root, "extra", "a", "b"), { recursive: true });
  posterPng = join(root, "poster.png");
  execFileSync(process.env.FFMPEG_BIN || "ffmpeg", ["-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=200x300", "-frames:v", "1", posterPng]);
  tmdb = await fakeTmdb();
  server = await startServer(root, {
    TMDB_API_KEY: "e2e-test-key",
    VIDLOOM_TMDB_BASE: `${tmdb.base}/3`,
    VIDLOOM_WATCH: "1",
    VIDLOOM_WATCH_MAX_FOLDERS: "5",
  });
  browser = await launchBrowser();
  page = await newPage(browser);
  // TMDB's image host answered here: every poster is the same small picture.
  await page.context().route("https://image.tmdb.org/**", (route) => route.fulfill({ path: posterPng, contentType: "image/png" }));
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await tmdb?.stop();
  if (root) removeTree(root);
});

const activeInDialog = () => page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]'));

describe("library upkeep", { concurrency: false }, () => {
  let source;
  let filmId;

  it("identifies an unmatched film: no match for its file name, a better search, the pick shows title and poster", async () => {
    source = await addAndScan(server, join(root, "library"));
    const [film] = await server.api("GET", "/api/library/movies");
    filmId = film.id;
    assert.deepEqual([film.title, film.matched], [null, false]);

    await page.goto(`${server.base}/item/${filmId}`);
    await page.getByRole("heading", { name: "Big Buck Test" }).waitFor();
    // By keyboard: the button opens the panel with the search field in focus, prefilled from the file name.
    await page.getByRole("button", { name: "Identify" }).focus();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog", { name: "Identify this film" });
    await dialog.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("name")), "q");
    assert.equal(await dialog.locator('input[name="q"]').inputValue(), "Big Buck Test");
    assert.equal(await dialog.locator('input[name="year"]').inputValue(), "2020");
    const empty = dialog.getByTestId("identify-empty");
    await empty.waitFor();
    assert.match(await empty.textContent(), /^No matches on TMDB for “Big Buck Test” in 2020\./);
    await screenshotBoth(page, "40-identify-no-match");

    // Tab goes round the panel's own controls and never behind it.
    for (let i = 0; i < 7; i++) {
      await page.keyboard.press("Tab");
      assert.ok(await activeInDialog(), `focus stays in the panel after ${i + 1} Tab presses`);
    }
    await page.keyboard.press("Shift+Tab");
    assert.ok(await activeInDialog());

    await dialog.locator('input[name="q"]').fill("Slow Film");
    await dialog.locator('input[name="q"]').press("Enter");
    await dialog.getByTestId("identify-loading").waitFor();
    await screenshotBoth(page, "40-identify-searching");
    await empty.waitFor();

    // TMDB failing is an error with the server's reason and a way to try again, not "no matches".
    await dialog.locator('input[name="q"]').fill("Broken");
    await dialog.getByRole("button", { name: "Search" }).click();
    const failed = dialog.getByTestId("identify-error");
    await failed.waitFor();
    assert.match(await failed.textContent(), /TMDB/);
    assert.equal(await failed.getByRole("button", { name: "Try again" }).count(), 1);
    await screenshotBoth(page, "40-identify-tmdb-failed");

    await dialog.locator('input[name="q"]').fill("Big Buck Bunny");
    await dialog.locator('input[name="year"]').fill("");
    await dialog.locator('input[name="q"]').press("Enter");
    const choices = dialog.getByTestId("candidates").getByRole("button");
    await choices.first().waitFor();
    assert.equal(await choices.count(), 2);
    assert.match(await choices.nth(0).textContent(), /Big Buck Bunny \(2008\).*giant rabbit/);
    assert.match(await choices.nth(1).textContent(), /Sintel \(2010\)/);
    // Posters come from TMDB's image host at the size the server names.
    const poster = choices.nth(0).locator("img");
    assert.equal(await poster.getAttribute("src"), "https://image.tmdb.org/t/p/w500/bunny.jpg");
    await page.waitForFunction(() => document.querySelector('[data-testid="candidates"] img')?.naturalWidth > 0);
    const lastSearch = tmdb.seen.filter((r) => r.path === "/3/search/movie").at(-1);
    const params = new URL(lastSearch.url, "http://x").searchParams;
    assert.deepEqual([params.get("query"), params.get("year"), params.get("api_key")], ["Big Buck Bunny", null, "e2e-test-key"]);
    await screenshotBoth(page, "41-identify-candidates");

    // A remote's arrows walk the entries and stay inside the panel.
    await choices.nth(0).focus();
    await page.keyboard.press("ArrowDown");
    assert.match(await page.evaluate(() => document.activeElement?.textContent), /^Sintel/);
    for (let i = 0; i < 4; i++) await page.keyboard.press("ArrowUp");
    assert.ok(await activeInDialog(), "the arrows never leave the panel");
    await choices.nth(0).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: "Big Buck Bunny" }).waitFor();
    assert.equal(await dialog.count(), 0, "the panel closed");
    const shown = page.locator(".poster-col img.poster");
    assert.equal(await shown.getAttribute("src"), "https://image.tmdb.org/t/p/w500/bunny.jpg");
    await page.waitForFunction(() => document.querySelector(".poster-col img.poster")?.naturalWidth > 0);
    assert.match(await page.locator(".overview").textContent(), /giant rabbit/);
    // The entry's own year, not the wrong one in the file name.
    assert.match(await page.locator(".facts").textContent(), /^2008/);
    assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), "Identify", "the focus is back on the button");
    await screenshotBoth(page, "42-identified");

    const item = await server.api("GET", `/api/library/items/${filmId}`);
    assert.deepEqual([item.title, item.matched, item.poster_path], ["Big Buck Bunny", true, "/bunny.jpg"]);
  });

  it("keeps the pick through a rescan, and Undo match matches the file again from its name", async () => {
    await addAndScanAgain(source.id);
    assert.equal((await server.api("GET", `/api/library/items/${filmId}`)).title, "Big Buck Bunny");

    await page.reload();
    await page.getByRole("heading", { name: "Big Buck Bunny" }).waitFor();
    await page.getByRole("button", { name: "Undo match" }).click();
    await page.getByRole("heading", { name: "Big Buck Test" }).waitFor();
    assert.equal(await page.getByRole("button", { name: "Undo match" }).count(), 0, "nothing left to undo");
    assert.match(await page.locator(".hint").textContent(), /Not matched on TMDB/);
    assert.equal((await server.api("GET", `/api/library/items/${filmId}`)).matched, false);
  });

  it("identifies an episode through its show, and the show's other episode follows", async () => {
    const episodes = await server.api("GET", `/api/library/shows/${encodeURIComponent("name:Test Show")}/episodes`);
    assert.deepEqual(
      episodes.map((e) => [e.episode, e.matched]),
      [
        [1, false],
        [2, false],
      ],
    );
    await page.goto(`${server.base}/item/${episodes[0].id}`);
    await page.getByRole("button", { name: "Identify" }).click();
    const dialog = page.getByRole("dialog", { name: "Identify the show" });
    await dialog.waitFor();
    assert.equal(await dialog.locator('input[name="q"]').inputValue(), "Test Show");
    assert.match(await dialog.textContent(), /Every episode of it in this source follows/);
    await dialog.getByTestId("identify-empty").waitFor();
    await dialog.locator('input[name="q"]').fill("The Test Show");
    await dialog.locator('input[name="q"]').press("Enter");
    const choice = dialog.getByTestId("candidates").getByRole("button");
    await choice.first().waitFor();
    assert.match(await choice.first().textContent(), /The Test Show \(2019\)/);
    await choice.first().click();
    await page.getByRole("heading", { name: "The Test Show" }).waitFor();
    assert.match(await page.locator(".overview").textContent(), /Episode 1 of the test/);
    assert.equal(await page.locator(".poster-col img.poster").getAttribute("src"), "https://image.tmdb.org/t/p/w500/show.jpg");
    const second = await server.api("GET", `/api/library/items/${episodes[1].id}`);
    assert.deepEqual([second.title, second.matched, second.overview], ["The Test Show", true, "Episode 2 of the test."]);
  });

  it("closes the panel with Escape and returns the focus to its button", async () => {
    await page.getByRole("button", { name: "Identify" }).click();
    await page.getByRole("dialog").waitFor();
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached", timeout: 5000 });
    assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), "Identify");
  });

  it("says which source is watched and when the other is scanned, and why it is not watched", async () => {
    const extra = await server.api("POST", "/api/sources", { name: "Extra", kind: "local", path: join(root, "extra") });
    // The watcher takes a new source up on its own thread, a moment after it was added.
    let status;
    for (let i = 0; i < 50; i++) {
      status = await server.api("GET", `/api/sources/${extra.id}/watch`);
      if (status.watch_error) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(status.watching, false);
    assert.match(status.watch_error, /limit/);

    await page.goto(`${server.base}/settings/sources`);
    const line = (id) => page.getByTestId(`source-${id}`).getByTestId("keep-current");
    await page.locator(`[data-testid="source-${source.id}"] [data-testid="keep-current"][data-mode="watching"]`).waitFor();
    assert.equal((await line(source.id).textContent()).trim(), "Watching");
    await page.locator(`[data-testid="source-${extra.id}"] [data-testid="keep-current"][data-mode="scheduled"]`).waitFor();
    // The default schedule: every 6 hours, counted from the server's start.
    assert.match(await line(extra.id).locator("time").textContent(), /^Next scan in (5|6) h$/);
    assert.equal(
      await line(extra.id).getByTestId("watch-error").textContent(),
      `Cannot watch this folder: ${status.watch_error}. It is rescanned on a schedule instead.`,
    );
    await screenshotBoth(page, "43-sources-keep-current");
  });

  it("a film copied into the watched folder shows up without a scan", async () => {
    copyFileSync(join(root, "library", "Movies", "Big Buck Test (2020).mp4"), join(root, "library", "Movies", "Copied Film (2021).mp4"));
    await page.goto(`${server.base}/movies`);
    for (let i = 0; i < 20 && (await page.getByRole("link", { name: "Copied Film" }).count()) === 0; i++) {
      await new Promise((r) => setTimeout(r, 500));
      await page.reload();
    }
    await page.getByRole("link", { name: "Copied Film" }).waitFor({ timeout: 1000 });
  });
});

async function addAndScanAgain(id) {
  await server.api("POST", `/api/sources/${id}/scan`, {});
  for (let i = 0; i < 300; i++) {
    const st = await server.api("GET", `/api/sources/${id}/scan`);
    if (st.state === "done") return;
    if (st.state === "error") throw new Error(`scan failed: ${st.error}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("scan did not end");
}

describe("lookups off", { concurrency: false }, () => {
  it("the Identify panel says how to turn lookups on", async () => {
    const plain = await startServer(root, { VIDLOOM_WATCH: "0" });
    try {
      await addAndScan(plain, join(root, "library"));
      const [film] = await plain.api("GET", "/api/library/movies?q=Big%20Buck");
      await page.goto(`${plain.base}/item/${film.id}`);
      await page.getByRole("button", { name: "Identify" }).click();
      const error = page.getByRole("dialog").getByTestId("identify-error");
      await error.waitFor();
      assert.match(await error.textContent(), /TMDB lookups are off.*TMDB_API_KEY.*Settings → Account/);
      await screenshotBoth(page, "44-identify-lookups-off");
    } finally {
      await plain.stop();
    }
  });
});
