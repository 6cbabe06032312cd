// Shows and episodes without TMDB artwork look like films, in a real browser against the real server and ffmpeg:
// a show gets a poster of its own (a frame of its first episode, or a title card when its files give no frame),
// its page shows each episode's still, and continue watching shows the episode's own picture.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { addAndScan, launchBrowser, newPage, removeTree, screenshotBoth, startServer, video } from "./support.mjs";

// A title whose markup characters must reach the card as text.
const CARD_SHOW = 'Tom & Jerry <"Classics">';

let root;
let server;
let browser;
let page;

before(async () => {
  root = mkdtempSync(join(tmpdir(), "vidloom-e2e-"));
  const shows = join(root, "library", "Shows");
  video(join(shows, "Bare Show", "Bare Show S01E02.mp4"), 10);
  video(join(shows, "Bare Show", "Bare Show S01E01.mp4"), 30);
  // Files that are no video: the show's poster is its title card.
  mkdirSync(join(shows, "Cards"), { recursive: true });
  writeFileSync(join(shows, "Cards", `${CARD_SHOW} S01E01.mkv`), "not a video");
  server = await startServer(root);
  await addAndScan(server, join(root, "library"));
  browser = await launchBrowser();
  page = await newPage(browser);
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (root) removeTree(root);
});

// The picture of each show's card in the grid, by title.
function cardPictures() {
  return page.evaluate(() =>
    Object.fromEntries(
      [...document.querySelectorAll('[data-testid="show-grid"] .card')].map((card) => {
        const img = card.querySelector(".art img");
        const box = card.querySelector(".art").getBoundingClientRect();
        return [card.title, { src: img?.getAttribute("src"), width: img?.naturalWidth, placeholder: !!card.querySelector(".placeholder"), box: [box.width, box.height] }];
      }),
    ),
  );
}

describe("artwork of shows and episodes", { concurrency: false }, () => {
  it("a show without artwork has a poster of its own in the Shows grid: a frame, else its title card", async () => {
    await page.goto(server.base + "/shows");
    await page.getByTestId("show-grid").waitFor();
    await page.waitForFunction(() => {
      const imgs = [...document.querySelectorAll('[data-testid="show-grid"] .card .art img')];
      return imgs.length === 2 && imgs.every((img) => img.complete && img.naturalWidth > 0);
    }, undefined, { timeout: 30000 });
    const pictures = await cardPictures();
    const titles = Object.keys(pictures);
    assert.equal(titles.length, 2);
    const cardTitle = titles.find((t) => t !== "Bare Show");
    const frame = pictures["Bare Show"];
    const card = pictures[cardTitle];
    assert.match(frame.src, /^\/api\/library\/shows\/name%3ABare%20Show\/poster\?w=480$/);
    assert.equal(frame.width, 480);
    assert.equal(frame.placeholder, false);
    assert.equal(card.placeholder, false);
    // Both posters keep the grid's proportions, whatever picture came.
    assert.deepEqual(frame.box, card.box);
    assert.ok(Math.abs(frame.box[1] / frame.box[0] - 1.5) < 0.02);

    const answer = await fetch(server.base + card.src);
    assert.equal(answer.headers.get("content-type"), "image/svg+xml");
    const svg = await answer.text();
    assert.ok(svg.includes("<title>" + cardTitle.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;") + "</title>"), svg);
    await screenshotBoth(page, "artwork-01-shows");
  });

  it("the show page gives every episode a still in a box of fixed size", async () => {
    await page.goto(server.base + "/shows");
    await page.getByTestId("show-grid").getByRole("link", { name: /Bare Show/ }).click();
    await page.getByRole("heading", { name: "Bare Show" }).waitFor();
    await page.waitForFunction(() => {
      const stills = [...document.querySelectorAll('[data-testid="episode"] [data-testid="still"] img')];
      return stills.length === 2 && stills.every((img) => img.complete && img.naturalWidth > 0);
    }, undefined, { timeout: 30000 });
    const stills = await page.locator('[data-testid="episode"] [data-testid="still"] img').evaluateAll((imgs) =>
      imgs.map((img) => ({ src: img.getAttribute("src"), box: [img.parentElement.getBoundingClientRect().width, img.parentElement.getBoundingClientRect().height] })),
    );
    const episodes = await server.api("GET", `/api/library/shows/${encodeURIComponent("name:Bare Show")}/episodes`);
    assert.deepEqual(
      stills.map((s) => s.src.replace(/\?.*/, "")),
      episodes.map((e) => `/api/thumb/${e.id}`),
    );
    for (const s of stills) assert.ok(Math.abs(s.box[0] / s.box[1] - 16 / 9) < 0.02, `16:9, not ${s.box}`);
    await screenshotBoth(page, "artwork-02-episodes");

    // An episode whose file gives no frame keeps the same box, with its code in it.
    await page.goto(server.base + "/shows");
    await page.getByTestId("show-grid").getByRole("link", { name: /Tom/ }).click();
    const placeholder = page.locator('[data-testid="still"] .placeholder');
    await placeholder.waitFor({ timeout: 30000 });
    assert.equal(await placeholder.textContent(), "S01E01");
    const box = await page.getByTestId("still").boundingBox();
    assert.ok(Math.abs(box.width / box.height - 16 / 9) < 0.02);
  });

  it("continue watching shows the episode's own picture", async () => {
    const [first] = await server.api("GET", `/api/library/shows/${encodeURIComponent("name:Bare Show")}/episodes`);
    await server.api("POST", `/api/progress/${first.id}`, { position: 16, duration: 30 });
    await page.goto(server.base + "/");
    const row = page.getByTestId("row-continue");
    await row.waitFor();
    await page.waitForFunction(() => {
      const img = document.querySelector('[data-testid="row-continue"] .card .art img');
      return !!img && img.complete && img.naturalWidth > 0;
    }, undefined, { timeout: 30000 });
    assert.match(await row.locator(".card .art img").getAttribute("src"), new RegExp(`^/api/thumb/${first.id}\\?`));
    await screenshotBoth(page, "artwork-03-continue");
  });
});
