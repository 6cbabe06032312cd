// Adding a folder and knowing what happened, in a real browser against the real server: an empty folder's scan says
// so (and that lookups are off, with a link to where they are turned on), a relative path is refused before it is
// stored, the Server screen tells the version, folders, sizes and media tools, and the Torrents screen without a
// daemon says where it looked in one line.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launchBrowser, newPage, removeTree, screenshotBoth, startServer } from "./support.mjs";

// Nothing listens on port 1 of the loopback: the daemon is missing.
const TRANSMISSION = "http://127.0.0.1:1/transmission/rpc";

let root;
let empty;
let server;
let browser;
let page;

before(async () => {
  root = mkdtempSync(join(tmpdir(), "vidloom-e2e-facts-"));
  empty = join(root, "empty");
  mkdirSync(empty);
  server = await startServer(root, { TRANSMISSION_URL: TRANSMISSION });
  browser = await launchBrowser();
  page = await newPage(browser);
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (root) removeTree(root);
});

const card = (name) => page.locator(".source-card", { has: page.locator(".source-name", { hasText: name }) });

async function openLocalForm(name, path) {
  await page.goto(server.base + "/settings/sources");
  await page.getByRole("link", { name: "Add source" }).click();
  await page.getByTestId("source-form").waitFor();
  await page.selectOption('select[name="kind"]', "local");
  await page.fill('input[name="name"]', name);
  await page.fill('input[name="path"]', path);
}

describe("adding a folder and the server's facts", { concurrency: false }, () => {
  it("refuses a relative path before storing anything", async () => {
    await openLocalForm("Relative", "films");
    await page.getByRole("button", { name: "Add and scan" }).click();
    await page.getByTestId("source-form").getByRole("alert").filter({ hasText: "path must be absolute: films" }).waitFor();
    assert.deepEqual(await server.api("GET", "/api/sources"), []);
    await screenshotBoth(page, "60-source-relative-path");
  });

  it("adds an empty folder and says that it holds no video and that lookups are off", async () => {
    await openLocalForm("Empty", empty);
    await page.getByRole("button", { name: "Add and scan" }).click();
    await page.waitForURL(server.base + "/settings/sources");
    const messages = card("Empty").getByTestId("scan-message");
    await messages.first().waitFor();
    assert.deepEqual(await messages.allTextContents(), [
      `No video files found in ${empty}`,
      "Metadata lookups are off: add a TMDB key in Settings → Server",
    ]);
    // No "matched 0" beside it, and the way to turn lookups on is one click away.
    assert.doesNotMatch(await card("Empty").textContent(), /matched 0/);
    assert.equal(await messages.nth(1).getByRole("link", { name: "Settings → Server" }).getAttribute("href"), "/settings/server");
    await screenshotBoth(page, "61-source-empty-folder");
  });

  it("shows the version, the folders, the sizes and the media tools on the Server screen", async () => {
    const { version } = await server.api("GET", "/api/health");
    assert.match(version, /^\d+\.\d+\.\d+(\+g[0-9a-f]{7,})?$/);
    await page.goto(server.base + "/settings/server");
    await page.getByTestId("server-version").waitFor();
    assert.equal(await page.getByTestId("server-version").textContent(), `VidLoom ${version}`);
    const facts = await server.api("GET", "/api/server");
    assert.match(await page.getByTestId("server-about").textContent(), new RegExp(facts.data_dir.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")));
    assert.match(await page.getByTestId("tool-ffmpeg").textContent(), /^ffmpeg version /);
    assert.match(await page.getByTestId("tool-ffprobe").textContent(), /^ffprobe version /);
    await page.getByTestId("transcode-size").getByRole("button", { name: "Clear" }).click();
    await page.getByTestId("transcode-cleared").filter({ hasText: "Freed" }).waitFor();
    await screenshotBoth(page, "62-settings-server-facts");
  });

  it("says in one line where Transmission is missing, with a link to its setting", async () => {
    await page.goto(server.base + "/settings/torrents");
    const line = page.getByTestId("daemon-error");
    await line.waitFor();
    assert.match(await line.textContent(), new RegExp(`^Transmission is not reachable at ${TRANSMISSION.replace(/[.?]/g, "\\$&")}\\.`));
    assert.equal(await line.getByRole("link").getAttribute("href"), "/settings/server#transmission_url");
    // The daemon's own reason is there once, folded away, not repeated in the line.
    const { error } = await server.api("GET", "/api/torrents/status");
    assert.ok(error);
    assert.ok(!(await line.textContent()).includes(error));
    const body = await page.locator("main").textContent();
    assert.equal(body.split(error).length - 1, 1);
    await screenshotBoth(page, "63-settings-torrents-no-daemon");
  });
});
