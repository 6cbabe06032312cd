// The navigation's search box in a real browser against the real server: results as you type, the keyboard from the
// box into the results and onto the pages they open, a folded query, and the empty and failed states.
import assert from "node:assert/strict";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { addAndScan, launchBrowser, newPage, removeTree, screenshotBoth, startServer, video } from "./support.mjs";

let root;
let server;
let browser;
let page;

before(async () => {
  root = mkdtempSync(join(tmpdir(), "vidloom-e2e-search-"));
  const lib = join(root, "library");
  video(join(lib, "Movies", "Amélie (2001).mp4"), 2);
  video(join(lib, "Movies", "Another Film (2019).mp4"), 2);
  video(join(lib, "Movies", "Film Noir (1950).mp4"), 2);
  video(join(lib, "Shows", "Test Show", "Test Show S01E01.mp4"), 2);
  video(join(lib, "Shows", "Test Show", "Test Show S01E02.mp4"), 2);
  server = await startServer(root, { VIDLOOM_WATCH: "0" });
  await addAndScan(server, lib);
  browser = await launchBrowser();
  page = await newPage(browser);
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (root) removeTree(root);
});

const box = () => page.getByRole("combobox", { name: "Search films, shows and episodes" });

// Types the query into an empty box and waits for the answer to it.
async function search(query) {
  await box().fill("");
  const answered = page.waitForResponse((r) => r.url().endsWith(`/api/library/search?q=${encodeURIComponent(query)}`));
  await box().pressSequentially(query);
  await answered;
}

async function itemId(mediaType, predicate) {
  const rows = mediaType === "movie" ? await server.api("GET", "/api/library/movies") : await server.api("GET", "/api/library/shows/name:Test%20Show/episodes");
  const row = rows.find(predicate);
  assert.ok(row, "the item is in the catalogue");
  return row.id;
}

describe("search", { concurrency: false }, () => {
  it("a partial title, ArrowDown and Enter open the film's page", async () => {
    await page.goto(server.base + "/");
    await box().waitFor();
    await search("anoth");
    const option = page.getByRole("option", { name: /Another Film/ });
    await option.waitFor();
    assert.equal(await box().getAttribute("aria-expanded"), "true");
    await screenshotBoth(page, "search-01-results");

    await box().press("ArrowDown");
    assert.equal(await box().getAttribute("aria-activedescendant"), await option.getAttribute("id"));
    assert.equal(await option.getAttribute("aria-selected"), "true");
    await box().press("Enter");
    const id = await itemId("movie", (m) => m.parsed_title === "Another Film");
    await page.waitForURL(`${server.base}/item/${id}`);
    await page.getByRole("heading", { level: 1, name: "Another Film" }).waitFor();
  });

  it("a folded query finds the accented title", async () => {
    await search("AMELIE");
    await page.getByRole("option", { name: /Amélie/ }).waitFor();
    await box().press("ArrowDown");
    await box().press("Enter");
    await page.getByRole("heading", { level: 1, name: "Amélie" }).waitFor();
  });

  it("a show and an episode open their own pages", async () => {
    await search("test show");
    const options = page.getByRole("option");
    await options.first().waitFor();
    assert.match(await options.first().textContent(), /Test Show.*Show · 2 episodes/);
    await box().press("ArrowDown");
    await box().press("Enter");
    await page.waitForURL(`${server.base}/shows/name%3ATest%20Show`);
    await page.getByRole("heading", { level: 1, name: "Test Show" }).waitFor();

    await search("test show s01e02");
    await page.getByRole("option", { name: /Test Show S01E02/ }).waitFor();
    await box().press("ArrowDown");
    await box().press("Enter");
    const id = await itemId("episode", (e) => e.episode === 2);
    await page.waitForURL(`${server.base}/item/${id}`);
    await page.getByRole("heading", { level: 1 }).waitFor();
  });

  it("the arrows move between results and Escape closes the list, leaving the focus in the box", async () => {
    await search("film");
    await page.getByRole("option").nth(1).waitFor();
    await box().press("ArrowDown");
    await box().press("ArrowDown");
    const second = page.getByRole("option").nth(1);
    assert.equal(await box().getAttribute("aria-activedescendant"), await second.getAttribute("id"));
    await box().press("ArrowUp");
    await box().press("ArrowUp");
    assert.equal(await box().getAttribute("aria-activedescendant"), null, "back in the box");
    await box().press("Escape");
    assert.equal(await box().getAttribute("aria-expanded"), "false");
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("role")), "combobox");
  });

  it("says when nothing matches and when the search failed", async () => {
    await search("zzzz");
    await page.getByRole("status").filter({ hasText: "No matches for “zzzz”" }).waitFor();
    await screenshotBoth(page, "search-02-empty");

    await page.route("**/api/library/search?*", (route) =>
      route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ detail: "Internal Server Error" }) }),
    );
    await search("broken");
    await page.getByRole("status").filter({ hasText: /^Search failed: / }).waitFor();
    await screenshotBoth(page, "search-03-failed");
    await page.unroute("**/api/library/search?*");
  });
});
