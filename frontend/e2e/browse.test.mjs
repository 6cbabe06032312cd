// Browse and watch in a real browser against the real server: the newcomer's welcome, Home, search,
// direct play with a sidecar subtitle, resume after reload, intro skip, the next episode, a vanished
// file, a server without ffmpeg, and the access token.
import assert from "node:assert/strict";
import { unlinkSync } from "node:fs";
import { after, before, describe, it } from "node:test";
import { addAndScan, launchBrowser, makeLibrary, newPage, removeTree, screenshot, seekBarTo, startServer, videoState, waitPlaying } from "./support.mjs";

let library;
let server;
let browser;
let page;

before(async () => {
  library = makeLibrary();
  // Not watched: one test removes a file behind the server's back, as a share that lost it would, and looks at
  // the player's message; a watched folder would take the item out of the library first.
  server = await startServer(library.root, { VIDLOOM_WATCH: "0" });
  browser = await launchBrowser();
  page = await newPage(browser);
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (library) removeTree(library.root);
});

async function movieId(title) {
  const movies = await server.api("GET", `/api/library/movies?q=${encodeURIComponent(title)}`);
  assert.equal(movies.length, 1, `one movie called ${title}`);
  return movies[0].id;
}

describe("browse and watch", { concurrency: false }, () => {
  it("welcome: a newcomer adds a folder, tests it, follows the scan and lands on Home", async () => {
    await page.goto(server.base + "/");
    await page.getByRole("heading", { name: "Welcome to VidLoom" }).waitFor();
    await screenshot(page, "01-welcome");

    await page.fill('input[name="path"]', library.lib + "/does-not-exist");
    await page.getByRole("button", { name: "Test" }).click();
    const failed = page.getByTestId("test-result");
    await failed.waitFor();
    assert.match(await failed.getAttribute("class"), /error/);

    await page.fill('input[name="name"]', "My films");
    await page.fill('input[name="path"]', library.lib);
    await page.getByRole("button", { name: "Test" }).click();
    await page.locator('[data-testid="test-result"].ok').waitFor();

    await page.getByRole("button", { name: "Add and scan" }).click();
    await page.locator('[data-testid="scan-progress"][data-state="done"]').waitFor();
    assert.equal(await page.getByTestId("scan-found").textContent(), String(library.videoCount));
    await screenshot(page, "02-scan-done");

    await page.waitForURL(server.base + "/");
    await page.getByTestId("row-recent").waitFor();
    const sources = await server.api("GET", "/api/sources");
    assert.deepEqual(
      sources.map((s) => [s.name, s.path, s.item_count]),
      [["My films", library.lib, library.videoCount]],
      "the failed test's source was replaced, not kept beside the real one",
    );
    assert.equal(await page.getByTestId("row-movies").locator(".card").count(), 4);
    // Films without artwork show frames of their own, not grey boxes (loaded once the row is in view).
    await page.getByTestId("row-movies").scrollIntoViewIfNeeded();
    await page.waitForFunction(() => {
      const frames = [...document.querySelectorAll('[data-testid="row-movies"] .card img.frame')];
      return frames.length === 4 && frames.every((img) => img.complete && img.naturalWidth > 0);
    });
    assert.equal(await page.getByTestId("row-shows").locator(".card").count(), 1);
    await screenshot(page, "03-home");
    await page.setViewportSize({ width: 390, height: 844 });
    await screenshot(page, "03-home-phone");
    await page.setViewportSize({ width: 1280, height: 720 });
  });

  it("movies: the search narrows the grid and the sort turns it round", async () => {
    await page.getByRole("link", { name: "Movies", exact: true }).click();
    const cards = page.getByTestId("movie-grid").locator(".card .name");
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="movie-grid"] .card').length === 4);
    assert.deepEqual(await cards.allTextContents(), ["Another Film", "Big Buck Test", "Dual Audio", "Gone Movie"]);

    await page.getByRole("searchbox", { name: "Search movies" }).fill("BUCK");
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="movie-grid"] .card').length === 1);
    assert.deepEqual(await cards.allTextContents(), ["Big Buck Test"]);
    assert.match(page.url(), /\/movies\?q=BUCK$/);
    await screenshot(page, "04-movies-search");

    await page.getByRole("searchbox", { name: "Search movies" }).fill("");
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="movie-grid"] .card').length === 4);
    await page.selectOption('select[name="sort"]', "title-desc");
    assert.deepEqual(await cards.allTextContents(), ["Gone Movie", "Dual Audio", "Big Buck Test", "Another Film"]);

    // A remote's arrows walk the grid and its OK key opens the poster in focus.
    await page.getByTestId("movie-grid").locator(".card").first().focus();
    await page.keyboard.press("ArrowRight");
    assert.equal(await page.evaluate(() => document.activeElement.querySelector(".name")?.textContent), "Dual Audio");
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: "Dual Audio" }).waitFor();
    await page.goBack();
  });

  it("details: an unmatched movie shows its parsed title and a frame of its own as poster", async () => {
    await page.getByTestId("movie-grid").getByRole("link", { name: "Big Buck Test" }).click();
    await page.getByRole("heading", { name: "Big Buck Test" }).waitFor();
    const frame = page.getByTestId("poster-frame");
    assert.match(await frame.getAttribute("src"), /^\/api\/thumb\/\d+\?t=\d+&w=480$/);
    await page.waitForFunction(() => document.querySelector('[data-testid="poster-frame"]')?.naturalWidth > 0);
    assert.equal(await page.locator(".poster.placeholder").count(), 0);
    assert.match(await page.locator(".hint").textContent(), /Big Buck Test \(2020\)\.mp4/);
    await screenshot(page, "05-details");
  });

  it("player: plays a browser-friendly file directly and shows a sidecar subtitle cue", async () => {
    await page.getByTestId("play").click();
    await page.waitForSelector('[data-testid="player"][data-mode="direct"]');
    await waitPlaying(page, 1);
    const state = await videoState(page);
    assert.match(state.src, /\/api\/stream\/\d+$/);

    await page.getByRole("button", { name: "Subtitles" }).click();
    await page.getByTestId("subtitle-menu").getByRole("menuitemradio", { name: /English/ }).click();
    await page.waitForFunction(() => {
      const track = document.querySelector("video").textTracks[0];
      return track && track.mode === "showing" && track.activeCues && track.activeCues.length > 0;
    });
    const cue = await page.evaluate(() => document.querySelector("video").textTracks[0].activeCues[0].text);
    assert.equal(cue, "Hello from the sidecar");
    await screenshot(page, "06-player-direct-subtitle");
  });

  it("resume: a seek and a pause are saved, and a reload starts there", async () => {
    const id = await movieId("Big Buck Test");
    await seekBarTo(page, 40);
    await page.waitForFunction(() => document.querySelector("video").currentTime >= 39.5);
    const saved = page.waitForResponse((r) => r.url().endsWith(`/api/progress/${id}`) && r.request().method() === "POST");
    await page.getByTestId("play-pause").click();
    const body = (await saved).request().postDataJSON();
    assert.ok(body.position >= 39.5 && body.position < 45, `position ${body.position}`);
    assert.ok(Math.abs(body.duration - 60) < 0.5, `duration ${body.duration}`);

    await page.reload();
    await page.waitForFunction(() => document.querySelector("video")?.currentTime >= 39);
    const resumed = await videoState(page);
    assert.ok(resumed.time < 50, `resumed at ${resumed.time}`);
    await page.getByTestId("play-pause").click();

    await page.goto(server.base + "/");
    const row = page.getByTestId("row-continue");
    await row.waitFor();
    assert.deepEqual(await row.locator(".card .name").allTextContents(), ["Big Buck Test"]);
    const pct = Number(await row.getByRole("progressbar").getAttribute("aria-valuenow"));
    assert.ok(pct >= 65 && pct <= 85, `progress ${pct}%`);
    await screenshot(page, "07-home-continue");
  });

  it("episodes: a show's seasons, Skip intro, then the next episode after the countdown", async () => {
    await page.getByRole("link", { name: "Shows", exact: true }).click();
    await page.getByTestId("show-grid").getByRole("link", { name: /Test Show/ }).click();
    const episodes = page.getByTestId("episode");
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="episode"]').length === 2);
    assert.deepEqual(await page.locator('[data-testid="episode"] .code').allTextContents(), ["S01E01", "S01E02"]);
    await screenshot(page, "08-show");

    await episodes.first().click();
    const skip = page.getByRole("button", { name: "Skip intro" });
    await skip.waitFor();
    await screenshot(page, "09-skip-intro");
    await skip.click();
    await page.waitForFunction(() => document.querySelector("video").currentTime >= 2.9);
    await skip.waitFor({ state: "detached" });

    const next = page.getByTestId("next-episode");
    await next.waitFor({ timeout: 20000 });
    assert.match(await next.textContent(), /S01E02/);
    const before = Number(await page.getByTestId("countdown").textContent());
    await page.waitForFunction((n) => Number(document.querySelector('[data-testid="countdown"]')?.textContent) < n, before);
    await screenshot(page, "10-next-episode");

    const eps = await server.api("GET", "/api/library/shows/name:test show/episodes");
    await page.waitForURL(new RegExp(`/play/${eps[1].id}\\b`), { timeout: 20000 });
    await waitPlaying(page, 0.5);
    assert.match(await page.locator(".player .title").textContent(), /S01E02/);
  });

  it("a file that vanished from disk gets a clear message", async () => {
    const id = await movieId("Gone Movie");
    unlinkSync(library.files.gone);
    await page.goto(`${server.base}/play/${id}`);
    const error = page.getByTestId("player-error");
    await error.waitFor();
    assert.match(await error.textContent(), /no longer available/);
    await screenshot(page, "11-file-gone");
  });
});

describe("a server without ffmpeg", () => {
  it("says that transcoding is unavailable instead of trying", async () => {
    const bare = await startServer(library.root, { FFMPEG_BIN: "/nonexistent/ffmpeg" });
    try {
      await addAndScan(bare, library.lib);
      const [mkv] = await bare.api("GET", "/api/library/movies?q=dual");
      const p = await newPage(browser);
      await p.goto(`${bare.base}/play/${mkv.id}`);
      const error = p.getByTestId("player-error");
      await error.waitFor();
      assert.match(await error.textContent(), /transcoding is unavailable on this server/);
      await screenshot(p, "12-no-ffmpeg");
      await p.context().close();
    } finally {
      await bare.stop();
    }
  });
});

describe("the access token", () => {
  it("is asked for once, kept, sent as a bearer header and carried on media addresses", async () => {
    const token = "e2e/t0ken+x";
    const gated = await startServer(library.root, { OBREL_ACCESS_TOKEN: token });
    try {
      await addAndScan(gated, library.lib, token);
      const p = await newPage(browser);
      const asked = [];
      p.on("request", (r) => r.url().includes("/api/library/movies") && asked.push(r.headers().authorization ?? ""));

      await p.goto(gated.publicBase + "/movies");
      const dialog = p.getByRole("dialog", { name: "Access token" });
      await dialog.waitFor();
      await screenshot(p, "13-token-prompt");
      await p.fill('input[name="token"]', "wrong");
      await p.getByRole("button", { name: "Continue" }).click();
      await p.getByText("The saved access token was not accepted").waitFor();
      await p.fill('input[name="token"]', token);
      await p.getByRole("button", { name: "Continue" }).click();
      await p.waitForFunction(() => document.querySelectorAll('[data-testid="movie-grid"] .card').length === 3);
      assert.equal(await dialog.count(), 0);
      assert.equal(await p.evaluate(() => localStorage.getItem("vidloom.token")), token);
      assert.equal(asked.at(-1), `Bearer ${token}`);

      // The video element cannot send the header: its address carries the token.
      await p.getByTestId("movie-grid").getByRole("link", { name: "Big Buck Test" }).click();
      await p.getByTestId("play").click();
      await waitPlaying(p, 0.5);
      const { src } = await videoState(p);
      assert.ok(src.endsWith(`?token=${encodeURIComponent(token)}`), src);

      // A reload keeps the token: no second question.
      await p.reload();
      await waitPlaying(p, 0.5);
      assert.equal(await dialog.count(), 0);
      await p.context().close();
    } finally {
      await gated.stop();
    }
  });
});
