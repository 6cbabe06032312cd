// Torrents and cloud drives in a real browser against the real server: indexers added and tested
// against a Torznab feed, a search whose result goes to a real transmission-daemon and shows in the
// list, removal; cloud drives added, scanned through the bridge's WebDAV export and removed, with the
// bridge a local fake in front of a real WebDAV server.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  addAndScan,
  constantRateVideo,
  launchBrowser,
  makeLibrary,
  newPage,
  removeTree,
  screenshot,
  screenshotBoth,
  startFakeBridge,
  startFakeTorznab,
  startJsonService,
  startServer,
  startTransmission,
  startWebDav,
  waitPlaying,
  seekBarTo,
} from "./support.mjs";

const BRIDGE_USER = "admin";
const BRIDGE_PASS = "bridge-pass";

let library;
let server;
let bare;
let torznab;
let transmission;
let dav;
let bridge;
let browser;
let page;

before(async () => {
  library = makeLibrary();
  // The bridge exports each mount as a folder of its WebDAV root; the drive added below is "my-drive".
  const davRoot = join(library.root, "dav");
  mkdirSync(davRoot);
  symlinkSync(library.lib, join(davRoot, "my-drive"));
  dav = await startWebDav(davRoot, { user: BRIDGE_USER, pass: BRIDGE_PASS, baseUrl: "/dav" });
  bridge = await startFakeBridge({ username: BRIDGE_USER, password: BRIDGE_PASS, dav });
  torznab = await startFakeTorznab();
  transmission = await startTransmission(library.root);
  server = await startServer(library.root, {
    TRANSMISSION_URL: transmission.url,
    OPENLIST_URL: bridge.base,
    OPENLIST_USERNAME: BRIDGE_USER,
    OPENLIST_PASSWORD: BRIDGE_PASS,
  });
  // A server with neither daemon nor bridge, for the states that say what to set.
  bare = await startServer(library.root, { TRANSMISSION_URL: "http://127.0.0.1:9/transmission/rpc" });
  browser = await launchBrowser();
  page = await newPage(browser);
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await bare?.stop();
  await transmission?.stop();
  await bridge?.stop();
  await torznab?.stop();
  await dav?.stop();
  if (library) removeTree(library.root);
});

describe("torrents", { concurrency: false }, () => {
  it("says what to do when the daemon cannot be reached", async () => {
    await page.goto(bare.base + "/settings/torrents");
    const err = page.getByTestId("daemon-error");
    await err.waitFor();
    assert.match(await err.textContent(), /TRANSMISSION_URL/);
    await screenshotBoth(page, "20-settings-torrents-no-daemon");
  });

  it("adds a Torznab indexer, tests it, searches and adds a result to the daemon", async () => {
    await page.goto(server.base + "/settings/torrents");
    await page.getByTestId("torrent-status").getByText(/Connected, version/).waitFor();
    // Seeded indexers, if any, are turned off so that only the feed answers.
    for (const ix of await server.api("GET", "/api/indexers")) await server.api("PATCH", `/api/indexers/${ix.id}`, { enabled: false });
    await page.reload();
    await page.getByRole("button", { name: "Add indexer" }).click();
    await page.fill('input[name="indexer-name"]', "Feed");
    await page.fill('input[name="indexer-url"]', torznab.base + "/api");
    await page.fill('input[name="indexer-key"]', "feed-key");
    await page.getByTestId("indexer-form").getByRole("button", { name: "Add" }).click();
    const feed = page.locator(".panel", { has: page.locator(".source-name", { hasText: "Feed" }) });
    await feed.getByText("API key stored").waitFor();
    await feed.getByRole("button", { name: "Test" }).click();
    await feed.getByText("reachable").waitFor();
    assert.ok(torznab.seen.some((r) => new URL(r.url, "http://x").searchParams.get("apikey") === "feed-key"));

    await page.getByRole("searchbox", { name: "Search torrents" }).fill("test film");
    await page.getByRole("button", { name: "Search", exact: true }).click();
    const results = page.getByTestId("search-results");
    await results.waitFor();
    assert.deepEqual(await results.locator(".source-name").allTextContents(), ["Test Film 2020 1080p", "Test Film 2020 720p"]);
    assert.match(await results.locator("li").first().textContent(), /734 MB · 42 seeders · Feed/);
    await results.locator("li").first().getByRole("button", { name: "Add" }).click();
    await results.getByText(/Added as/).waitFor();
    const list = page.getByTestId("torrent-list");
    await list.locator(".panel").first().waitFor();
    assert.match(await list.textContent(), /Test Film 2020/);
    assert.equal(await list.getByRole("progressbar").count(), 1);
    await screenshotBoth(page, "21-settings-torrents");
  });

  it("disables an indexer, and search then says none is enabled", async () => {
    const feed = page.locator(".panel", { has: page.locator(".source-name", { hasText: "Feed" }) });
    await feed.getByRole("button", { name: "Disable" }).click();
    await feed.getByText("disabled").waitFor();
    await page.getByRole("button", { name: "Search", exact: true }).click();
    await page.getByText("No indexer enabled. Add one in Settings → Indexers.").waitFor();
    await feed.getByRole("button", { name: "Enable" }).click();
    await feed.getByRole("button", { name: "Disable" }).waitFor();
  });

  it("removes a torrent with its data after a confirmation, all by keyboard", async () => {
    const list = page.getByTestId("torrent-list");
    await list.getByRole("button", { name: "Remove" }).first().focus();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    // The focus starts on Cancel; Shift+Tab reaches the checkbox before it, and Tab from the last button
    // comes round to the checkbox again.
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Space");
    assert.equal(await dialog.getByRole("checkbox").isChecked(), true);
    await page.keyboard.press("Tab");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), "Remove with data");
    await page.keyboard.press("Tab");
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("name")), "delete_data");
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Enter");
    await page.getByText("No torrents. Search above and add one.").waitFor();
    assert.deepEqual(await server.api("GET", "/api/torrents"), []);
  });
});

describe("play while downloading", { concurrency: false }, () => {
  // A piece map with partly present buckets and a gap, which a download checked in from disk (below) never
  // has: the library answers one item as downloading and the piece map endpoint answers in the server's
  // shape for a download a third on disk, front first, with a gap.
  it("draws the piece map of a downloading item and offers to play it", async () => {
    const source = await addAndScan(server, library.lib);
    try {
      const [film] = await server.api("GET", "/api/library/movies");
      const buckets = Array.from({ length: 120 }, (_, i) => (i < 30 ? 1 : i < 40 ? 0.5 : i === 60 ? 1 : 0));
      const asked = [];
      await page.route(
        (u) => u.pathname === "/api/library/movies",
        async (route) => {
          const res = await route.fetch();
          const list = (await res.json()).map((m) => (m.id === film.id ? { ...m, downloading: true } : m));
          await route.fulfill({ response: res, json: list });
        },
      );
      await page.route(
        (u) => u.pathname.startsWith("/api/torrents/piecemap/"),
        (route) => {
          asked.push(new URL(route.request().url()).pathname);
          const map = { size: 734003200, downloaded: 244667733, progress: 33.3, streamable_bytes: 183500800, streamable_fraction: 0.25, complete: false, buckets };
          return route.fulfill({ json: { ...map, status: "downloading", rate_down: 2097152, peers: 4, eta: 245, error: null } });
        },
      );
      await page.goto(server.base + "/settings/torrents");
      const item = page.getByTestId(`downloading-${film.id}`);
      const bar = item.getByRole("img", { name: /^Pieces on disk: 33\.3%/ });
      await bar.waitFor();
      assert.equal(asked[0], `/api/torrents/piecemap/${film.id}`);
      const shades = await bar.locator("span").evaluateAll((spans) => spans.map((s) => Number(getComputedStyle(s).opacity).toFixed(3)));
      assert.equal(shades.length, 120);
      assert.deepEqual([shades[0], shades[35], shades[50], shades[60]], ["1.000", "0.575", "0.150", "1.000"]);
      assert.match(await item.textContent(), /33\.3% on disk · 184 MB playable from the start · 2\.1 MB\/s · 4 peers · 4 min/);
      await screenshotBoth(page, "25-settings-torrents-downloading");
      const play = item.getByRole("link", { name: "Play while downloading" });
      assert.equal(await play.getAttribute("href"), `/play/${film.id}`);
    } finally {
      await page.unrouteAll();
      await server.api("DELETE", `/api/sources/${source.id}`);
    }
  });
});

// A real download that stops half way: the daemon is given a torrent of a film whose first half already lies
// in its download folder (and no peer for the rest), checks those pieces and keeps the rest wanted. The
// server then flags the item as downloading, its piece map is the daemon's, and its stream refuses bytes
// past the half: the whole road the player takes, with nothing stood in for.
describe("a download half on disk", { concurrency: false }, () => {
  const poll = async (what, probe, timeout = 30000) => {
    for (const end = Date.now() + timeout; Date.now() < end; await new Promise((r) => setTimeout(r, 250))) {
      const got = await probe();
      if (got) return got;
    }
    throw new Error(`timed out waiting for ${what}`);
  };

  it("plays a real download only as far as the daemon has it, then on once the rest arrives", async () => {
    const name = "Half Film (2023).mp4";
    const full = join(library.root, "seed", name);
    constantRateVideo(full, 60);
    const torrentFile = join(library.root, "half.torrent");
    execFileSync("transmission-create", ["-o", torrentFile, "-s", "256", full], { stdio: "ignore" });
    const bytes = readFileSync(full);
    writeFileSync(join(transmission.downloads, name), bytes.subarray(0, Math.floor(bytes.length / 2)));
    const files = await startJsonService({ "GET /half.torrent": () => [200, readFileSync(torrentFile), "application/x-bittorrent"] });
    const source = await addAndScan(server, transmission.downloads);
    let torrentId = null;
    try {
      const added = await server.api("POST", "/api/torrents", { magnet: `${files.base}/half.torrent` });
      torrentId = added.id;
      await poll("the daemon to check the half on disk", async () => {
        const t = (await server.api("GET", "/api/torrents")).find((x) => x.id === added.id);
        return t && t.progress >= 45 && t.status === "downloading";
      });
      const item = await poll("the library to show the download", async () =>
        (await server.api("GET", "/api/library/movies")).find((m) => m.parsed_title === "Half Film" && m.downloading),
      );
      const map = await server.api("GET", `/api/torrents/piecemap/${item.id}`);
      assert.equal(map.complete, false);
      assert.ok(map.streamable_fraction > 0.45 && map.streamable_fraction <= 0.5, `streamable ${map.streamable_fraction}`);
      const past = await fetch(`${server.base}/api/stream/${item.id}`, { headers: { Range: `bytes=${map.streamable_bytes}-` } });
      assert.equal(past.status, 416);
      assert.equal(past.headers.get("x-streamable-bytes"), String(map.streamable_bytes));

      // The settings page draws the daemon's own piece map: the first half present, the rest not.
      await page.goto(server.base + "/settings/torrents");
      const bar = page.getByTestId(`downloading-${item.id}`).getByTestId("piecemap");
      await bar.waitFor();
      const shades = await bar.locator("span").evaluateAll((spans) => spans.map((s) => Number(getComputedStyle(s).opacity)));
      assert.equal(shades.length, 120);
      assert.ok(shades[0] === 1 && shades[50] === 1 && shades[70] < 0.2 && shades[119] < 0.2, shades.join(" "));

      // Resumed at 50 s, the player starts within the half instead, says so, and plays.
      await server.api("POST", `/api/progress/${item.id}`, { position: 50, duration: 60 });
      await page.goto(`${server.base}/play/${item.id}`);
      const note = page.getByTestId("player-held");
      await note.waitFor();
      assert.match(await note.textContent(), /^Only the first 0:2\d has downloaded so far/);
      await waitPlaying(page, 20);
      await seekBarTo(page, 55);
      await note.waitFor();
      await page.waitForTimeout(1500);
      const state = await page.evaluate(() => ({ time: document.querySelector("video").currentTime, error: document.querySelector('[data-testid="player-error"]')?.textContent ?? null }));
      assert.ok(state.time > 20 && state.time < 31, `played at ${state.time}`);
      assert.equal(state.error, null);
      const share = await page.evaluate(() => {
        const strip = document.querySelector('[data-testid="seek-available"]');
        return strip.getBoundingClientRect().width / strip.parentElement.getBoundingClientRect().width;
      });
      assert.ok(share > 0.4 && share < 0.52, `the seek bar shows ${share} as playable`);
      await page.mouse.move(640, 650);
      await screenshot(page, "player-04-real-download");

      // Played on to the real edge, it waits and says why; once the rest arrives it plays on by itself.
      await page.getByTestId("player-starved").waitFor({ timeout: 20000 });
      await screenshot(page, "player-05-download-caught-up");
      writeFileSync(join(transmission.downloads, name), bytes);
      await transmission.rpc("torrent-verify", { ids: [added.id] });
      await waitPlaying(page, 33, 30000);
      assert.equal(await page.getByTestId("player-error").count(), 0);
    } finally {
      if (torrentId !== null) await server.api("DELETE", `/api/torrents/${torrentId}?delete_data=true`);
      await server.api("DELETE", `/api/sources/${source.id}`);
      await files.stop();
    }
  });
});

describe("cloud drives", { concurrency: false }, () => {
  it("says what to set when the server has no bridge", async () => {
    await page.goto(bare.base + "/settings/clouds");
    await page.getByTestId("bridge-missing").waitFor();
    assert.match(await page.getByTestId("bridge-missing").textContent(), /OPENLIST_URL/);
    await screenshotBoth(page, "22-settings-clouds-no-bridge");
  });

  it("adds a drive with the provider's fields, follows its scan and removes it", async () => {
    await page.goto(server.base + "/settings/clouds");
    await page.getByRole("button", { name: "Add a drive" }).click();
    await page.selectOption('select[name="provider"]', { label: "Google Drive" });
    await page.locator('input[name="field-refresh_token"]').waitFor();
    assert.equal(await page.getAttribute('input[name="field-refresh_token"]', "type"), "password");
    assert.equal(await page.inputValue('input[name="field-root_folder_id"]'), "root");
    assert.deepEqual(await page.locator('select[name="field-order_by"] option').allTextContents(), ["—", "name", "modified", "size"]);
    await page.getByText("Paste the refresh token.").waitFor();
    await page.fill('input[name="drive-name"]', "My Drive");

    await page.fill('input[name="field-refresh_token"]', "bad");
    await page.getByRole("button", { name: "Add drive" }).click();
    await page.getByText(/could not connect the drive: .*invalid refresh token/).waitFor();
    assert.deepEqual(await server.api("GET", "/api/sources"), []);

    await page.fill('input[name="field-refresh_token"]', "good-token");
    await screenshotBoth(page, "23-settings-clouds-add");
    await page.getByRole("button", { name: "Add drive" }).click();
    await page.getByTestId("drive-scan").locator('[data-testid="scan-progress"][data-state="done"]').waitFor({ timeout: 60000 });
    assert.match(await page.getByTestId("drive-scan").textContent(), new RegExp(`found ${library.videoCount}`));
    const drive = page.getByTestId("drive-list").locator(".panel").first();
    await drive.getByText("/my-drive").waitFor();
    assert.match(await drive.textContent(), /source My Drive/);
    assert.equal(bridge.storages[0].addition.refresh_token, "good-token");
    await screenshotBoth(page, "24-settings-clouds-list");

    await drive.getByRole("button", { name: "Remove" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Remove" }).click();
    await page.getByText("No drives yet.", { exact: false }).waitFor();
    assert.deepEqual(await server.api("GET", "/api/sources"), []);
    assert.equal(bridge.storages.length, 0);
  });
});
