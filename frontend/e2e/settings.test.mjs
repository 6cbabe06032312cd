// The settings area in a real browser against the real server: sources added, tested, refused as
// duplicates, scanned, edited and deleted; WebDAV and SFTP sources on real loopback servers; the server's
// state; sign-in and sign-out through a fake account relay, a wrong code included.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import {
  launchBrowser,
  makeLibrary,
  newPage,
  removeTree,
  screenshotBoth,
  sftpUnavailable,
  startFakeRelay,
  startServer,
  startSftp,
  startWebDav,
} from "./support.mjs";

let library;
let server;
let relay;
let dav;
let sftp;
const noSftp = sftpUnavailable();
let browser;
let page;

before(async () => {
  library = makeLibrary();
  mkdirSync(join(library.root, "empty"));
  relay = await startFakeRelay();
  dav = await startWebDav(library.lib);
  if (!noSftp) sftp = await startSftp(library.root, library.lib);
  server = await startServer(library.root, { OBREL_CLOUD_BASE: relay.base });
  browser = await launchBrowser();
  page = await newPage(browser);
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await dav?.stop();
  await sftp?.stop();
  await relay?.stop();
  if (library) removeTree(library.root);
});

const sources = () => server.api("GET", "/api/sources");
const card = (name) => page.locator(".source-card", { has: page.locator(".source-name", { hasText: name }) });

async function openAddForm(kind) {
  await page.getByRole("link", { name: "Add source" }).click();
  await page.getByTestId("source-form").waitFor();
  if (kind) await page.selectOption('select[name="kind"]', kind);
}

describe("settings", { concurrency: false }, () => {
  it("is reached from the main navigation by keyboard and starts empty", async () => {
    await page.goto(server.base + "/movies");
    await page.locator(".nav").waitFor();
    // Tab through the header until the Settings link has the focus, then open it with Enter.
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press("Tab");
      if ((await page.evaluate(() => document.activeElement?.textContent?.trim())) === "Settings") break;
    }
    await page.keyboard.press("Enter");
    await page.waitForURL(server.base + "/settings/sources");
    await page.getByText("No sources yet.").waitFor();
    await screenshotBoth(page, "10-settings-sources-empty");
  });

  it("tests an unsaved source: a wrong path shows the server's error and stores nothing", async () => {
    await openAddForm("local");
    await page.fill('input[name="name"]', "Films");
    await page.fill('input[name="path"]', join(library.lib, "nope"));
    await page.getByRole("button", { name: "Test" }).click();
    const result = page.locator('[data-testid="test-result"].error');
    await result.waitFor();
    assert.match(await result.textContent(), /path does not exist/);
    assert.deepEqual(await sources(), [], "testing left no row behind");
    await screenshotBoth(page, "11-settings-source-test-failed");
  });

  it("adds a local source and follows its scan to the end", async () => {
    await page.fill('input[name="path"]', library.lib);
    await page.getByRole("button", { name: "Test" }).click();
    await page.locator('[data-testid="test-result"].ok').waitFor();
    await page.getByRole("button", { name: "Add and scan" }).click();
    await page.waitForURL(server.base + "/settings/sources");
    await card("Films").locator('[data-testid="scan-progress"][data-state="done"]').waitFor();
    await page.waitForFunction((n) => document.querySelector('[data-testid="item-count"]')?.textContent === `${n} items`, library.videoCount);
    assert.match(await card("Films").locator(".scan-line").textContent(), new RegExp(`found ${library.videoCount}, added ${library.videoCount}`));
    assert.equal((await sources()).length, 1);
    await screenshotBoth(page, "12-settings-sources-scanned");
  });

  it("refuses a second source for the same folder and links to the first", async () => {
    await openAddForm("local");
    await page.fill('input[name="name"]', "Again");
    await page.fill('input[name="path"]', library.lib + "/");
    await page.getByRole("button", { name: "Add and scan" }).click();
    const refusal = page.getByTestId("duplicate");
    await refusal.waitFor();
    assert.equal((await sources()).length, 1);
    await screenshotBoth(page, "13-settings-source-duplicate");
    await refusal.getByRole("link", { name: "Films" }).click();
    await page.getByRole("heading", { name: "Edit “Films”" }).waitFor();
  });

  it("edits a source with only the changed field and rescans it", async () => {
    await page.fill('input[name="name"]', "My films");
    await page.getByRole("button", { name: "Save", exact: true }).click();
    await card("My films").waitFor();
    const [row] = await sources();
    assert.equal(row.name, "My films");
    assert.equal(row.path, library.lib);
    await card("My films").getByRole("button", { name: "Rescan" }).click();
    // The second run finds the same files and adds none.
    await card("My films").locator('[data-testid="scan-progress"][data-state="done"]', { hasText: "added 0" }).waitFor();
  });

  it("says so when a scan finds no video, and scan all runs every source", async () => {
    await openAddForm("local");
    await page.fill('input[name="name"]', "Empty");
    await page.fill('input[name="path"]', join(library.root, "empty"));
    await page.getByRole("button", { name: "Add and scan" }).click();
    await card("Empty").getByText(`No video files found in ${join(library.root, "empty")}`).waitFor();
    await page.getByRole("button", { name: "Scan all" }).click();
    await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="scan-progress"]')].every((e) => e.dataset.state === "done"));
  });

  it("adds a WebDAV source on a real server, with its password masked and never shown again", async () => {
    await openAddForm("webdav");
    await page.fill('input[name="name"]', "DAV");
    await page.fill('input[name="url"]', dav.url);
    await page.fill('input[name="path"]', "Movies");
    await page.fill('input[name="username"]', dav.user);
    await page.fill('input[name="password"]', "wrong");
    assert.equal(await page.getAttribute('input[name="password"]', "type"), "password");
    await page.getByRole("button", { name: "Test" }).click();
    await page.locator('[data-testid="test-result"].error').waitFor();
    await page.fill('input[name="password"]', dav.pass);
    await page.getByRole("button", { name: "Test" }).click();
    await page.locator('[data-testid="test-result"].ok').waitFor();
    await page.getByRole("button", { name: "Add and scan" }).click();
    await card("DAV").locator('[data-testid="scan-progress"][data-state="done"]').waitFor();
    assert.match(await card("DAV").locator(".scan-line").textContent(), /found 4/);
    assert.ok(!(await page.content()).includes(dav.pass), "the password is nowhere on the page");
    await card("DAV").getByRole("link", { name: "Edit" }).click();
    assert.equal(await page.inputValue('input[name="password"]'), "");
    assert.equal(await page.getAttribute('input[name="password"]', "placeholder"), "unchanged (stored)");
    await screenshotBoth(page, "14-settings-source-edit-webdav");
    await page.getByRole("link", { name: "← All sources" }).click();
  });

  it("adds an SFTP source on a real sshd, a wrong password refused first", { skip: noSftp ?? false }, async () => {
    await openAddForm("sftp");
    await page.fill('input[name="name"]', "SFTP");
    await page.fill('input[name="host"]', sftp.host);
    await page.fill('input[name="port"]', String(sftp.port));
    await page.fill('input[name="path"]', join(library.lib, "Movies"));
    await page.fill('input[name="username"]', sftp.user);
    await page.fill('input[name="password"]', "wrong");
    assert.equal(await page.getAttribute('input[name="password"]', "type"), "password");
    await page.getByRole("button", { name: "Test" }).click();
    await page.locator('[data-testid="test-result"].error').waitFor();
    assert.deepEqual((await sources()).filter((s) => s.kind === "sftp"), [], "testing left no row behind");
    await page.fill('input[name="password"]', sftp.password);
    await page.getByRole("button", { name: "Test" }).click();
    await page.locator('[data-testid="test-result"].ok').waitFor();
    await screenshotBoth(page, "14b-settings-source-sftp");
    await page.getByRole("button", { name: "Add and scan" }).click();
    await card("SFTP").locator('[data-testid="scan-progress"][data-state="done"]').waitFor({ timeout: 60000 });
    assert.match(await card("SFTP").locator(".scan-line").textContent(), /found 4/);
    assert.match(await card("SFTP").textContent(), new RegExp(`sftp://127\\.0\\.0\\.1:${sftp.port}`));
    assert.ok(!(await page.content()).includes(sftp.password), "the password is nowhere on the page");
    assert.match(sftp.log(), new RegExp(`Accepted password for ${sftp.user} from 127\\.0\\.0\\.1`));
    // The sources below are counted without it.
    const [row] = (await sources()).filter((s) => s.kind === "sftp");
    await server.api("DELETE", `/api/sources/${row.id}`);
    await page.reload();
    await card("My films").waitFor();
  });

  it("keeps the keyboard inside a confirmation, and gives the focus back to its opener", async () => {
    const opener = card("My films").getByRole("button", { name: "Delete" });
    await opener.focus();
    await page.keyboard.press("Enter");
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    const focused = () =>
      page.evaluate(() => {
        const el = document.activeElement;
        return { text: el === document.body ? "(the page)" : el?.textContent?.trim().slice(0, 40), inside: !!el?.closest('[role="dialog"]') };
      });
    assert.deepEqual(await focused(), { text: "Cancel", inside: true });
    // Round and round in both directions, never behind the dialog; the arrow keys stay inside too.
    const walk = [];
    for (const key of ["Tab", "Tab", "Tab", "Shift+Tab", "Shift+Tab", "ArrowUp", "ArrowLeft", "ArrowDown"]) {
      await page.keyboard.press(key);
      const f = await focused();
      assert.ok(f.inside, `${key} left the dialog for ${f.text}`);
      walk.push(f.text);
    }
    assert.deepEqual(walk.slice(0, 5), ["Delete", "Cancel", "Delete", "Cancel", "Delete"]);
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.ok(await opener.evaluate((el) => el === document.activeElement), "the focus went back to the Delete button");
    assert.equal((await sources()).length, 3);
  });

  it("deletes a source after a confirmation that names its items", async () => {
    await card("My films").getByRole("button", { name: "Delete" }).click();
    const dialog = page.getByRole("dialog");
    assert.match(await dialog.getByTestId("delete-count").textContent(), new RegExp(`^${library.videoCount} items`));
    await screenshotBoth(page, "15-settings-source-delete");
    await page.keyboard.press("Escape");
    await dialog.waitFor({ state: "detached" });
    assert.equal((await sources()).length, 3);
    await card("My films").getByRole("button", { name: "Delete" }).click();
    await page.getByRole("dialog").getByRole("button", { name: "Delete" }).click();
    await card("My films").waitFor({ state: "detached" });
    assert.deepEqual((await sources()).map((s) => s.name).sort(), ["DAV", "Empty"]);
  });

  it("shows the server's state and what to set", async () => {
    await page.getByRole("navigation", { name: "Settings sections" }).getByRole("link", { name: "Server" }).click();
    await page.waitForURL(server.base + "/settings/server");
    await page.getByTestId("health").getByText("Running").waitFor();
    assert.match(await page.getByTestId("metadata").textContent(), /TMDB_API_KEY/);
    assert.match(await page.getByTestId("transcode").textContent(), /Available/);
    await screenshotBoth(page, "16-settings-server");
  });

  it("signs in by e-mail code through the relay, a wrong code first, then signs out", async () => {
    await page.getByRole("navigation", { name: "Settings sections" }).getByRole("link", { name: "Account" }).click();
    await page.getByTestId("sign-in").waitFor();
    await page.fill('input[name="email"]', "home@example.org");
    await page.getByRole("button", { name: "Send code" }).click();
    await page.locator('input[name="code"]').waitFor();
    await page.fill('input[name="code"]', "000000");
    await page.getByRole("button", { name: "Sign in" }).click();
    const error = page.getByTestId("account-error");
    await error.waitFor();
    assert.match(await error.textContent(), /That code is not right.*wrong or expired code/);
    assert.equal(await page.locator(".overlay").count(), 0, "a wrong code does not ask for the access token");
    await screenshotBoth(page, "17-settings-account-wrong-code");

    await page.fill('input[name="code"]', "123456");
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.getByTestId("signed-in").getByText("home@example.org").waitFor();
    assert.equal((await server.api("GET", "/api/auth")).signed_in, true);
    await screenshotBoth(page, "18-settings-account-signed-in");
    await page.getByRole("button", { name: "Sign out" }).click();
    await page.getByTestId("sign-in").waitFor();
    assert.equal((await server.api("GET", "/api/auth")).signed_in, false);
    assert.ok(relay.seen.some((r) => r.method === "POST" && r.path === "/v1/auth/signout"));
  });
});
