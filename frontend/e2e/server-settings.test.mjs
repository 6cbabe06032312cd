// Settings → Server's form in a real browser against the real server: a TMDB key refused and then accepted by a
// local TMDB that takes one key, a value the server refuses shown next to its field, and a setting the
// environment sets shown locked.
import assert from "node:assert/strict";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { launchBrowser, newPage, removeTree, screenshotBoth, startJsonService, startServer } from "./support.mjs";

const GOOD_KEY = "good-key-1234";

let root;
let tmdb;
let server;
let browser;
let page;

before(async () => {
  root = mkdtempSync(join(tmpdir(), "vidloom-server-settings-"));
  // TMDB's wire format for its configuration: a key it does not know is refused with 401 and status_code 7.
  tmdb = await startJsonService({
    "GET /3/configuration": ({ url }) =>
      new URL(url, "http://x").searchParams.get("api_key") === GOOD_KEY
        ? [200, { images: { secure_base_url: "https://image.tmdb.org/t/p/" }, change_keys: [] }]
        : [401, { status_code: 7, status_message: "Invalid API key: You must be granted a valid key.", success: false }],
  });
  server = await startServer(root, { VIDLOOM_TMDB_BASE: `${tmdb.base}/3` });
  browser = await launchBrowser();
  page = await newPage(browser);
  await page.goto(`${server.base}/settings/server`);
  await page.getByTestId("server-settings").waitFor();
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await tmdb?.stop();
  if (root) removeTree(root);
});

const keyCheck = () => page.getByTestId("tmdb-key-check");

describe("server settings", { concurrency: false }, () => {
  it("shows a setting the environment sets as locked", async () => {
    assert.equal(await page.locator("#intro_seconds").isDisabled(), true);
    assert.match(await page.getByTestId("locked-intro_seconds").textContent(), /set by the environment \(VIDLOOM_INTRO_SECONDS\)/);
    assert.match(await page.getByTestId("locked-tmdb_base").textContent(), /set by the environment/);
    assert.equal(await page.locator("#tmdb_language").isDisabled(), false);
    assert.match(await page.getByTestId("metadata").textContent(), /Add a TMDB key below/);
    await screenshotBoth(page, "server-settings-01-form");
  });

  it("says a refused TMDB key was refused and keeps none", async () => {
    await page.locator("#tmdb_api_key").fill("wrong-key-0000");
    await page.getByRole("button", { name: "Save settings" }).click();
    await page.getByText("refused: Invalid API key: You must be granted a valid key.").waitFor();
    assert.match(await page.getByTestId("secret-tmdb_api_key").textContent(), /not set/);
    const stored = await server.api("GET", "/api/settings");
    assert.equal(stored.settings.tmdb_api_key.set, false);
    await screenshotBoth(page, "server-settings-02-key-refused");
  });

  it("takes a key TMDB accepts, and metadata lookups turn on", async () => {
    await page.locator("#tmdb_api_key").fill(GOOD_KEY);
    await page.keyboard.press("Enter");
    await page.getByTestId("tmdb-key-check").getByText("accepted").waitFor();
    assert.equal(await keyCheck().getAttribute("role"), "status");
    assert.match(await page.getByTestId("secret-tmdb_api_key").textContent(), /set, ends in 1234/);
    await page.getByTestId("metadata").getByText("On: titles, artwork and cast come from TMDB").waitFor();
    assert.equal(await page.locator("#tmdb_api_key").inputValue(), "");
    await screenshotBoth(page, "server-settings-03-key-accepted");
  });

  it("shows a value the server refuses next to its field and keeps nothing of the save", async () => {
    await page.locator("#rescan_minutes").fill("-5");
    await page.locator("#tmdb_language").fill("fr-FR");
    await page.getByRole("button", { name: "Save settings" }).click();
    const error = page.getByTestId("error-rescan_minutes");
    await error.waitFor();
    assert.match(await error.textContent(), /rescan_minutes must be from 0 to 10080/);
    assert.equal(await page.locator("#rescan_minutes").getAttribute("aria-invalid"), "true");
    assert.equal((await server.api("GET", "/api/settings")).settings.tmdb_language.value, "en-US");
    await screenshotBoth(page, "server-settings-04-refused-value");

    await page.locator("#rescan_minutes").fill("60");
    await page.getByRole("button", { name: "Save settings" }).click();
    await page.getByTestId("settings-message").getByText("Saved.").waitFor();
    const saved = (await server.api("GET", "/api/settings")).settings;
    assert.equal(saved.rescan_minutes.value, 60);
    assert.equal(saved.tmdb_language.value, "fr-FR");
    assert.equal(await page.getByTestId("error-rescan_minutes").count(), 0);
  });

  it("lands on a field another screen links to", async () => {
    await page.goto(`${server.base}/settings/server#transmission_url`);
    await page.getByTestId("server-settings").waitFor();
    await page.waitForFunction(() => document.activeElement?.id === "transmission_url");
  });
});
