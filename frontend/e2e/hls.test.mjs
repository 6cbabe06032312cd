// Playback through the server's HLS transcodes: an MKV plays, another audio track is chosen at the
// current position, the seek bar shows pictures of the film while the pointer moves over it, and a
// transcode that starts at the resume point gets its subtitles shifted to match.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";
import { addAndScan, launchBrowser, makeLibrary, newPage, removeTree, screenshot, startServer, videoState, waitPlaying } from "./support.mjs";

let library;
let server;
let browser;
let page;
let mkvId;

before(async () => {
  library = makeLibrary();
  server = await startServer(library.root);
  await addAndScan(server, library.lib);
  [{ id: mkvId }] = await server.api("GET", "/api/library/movies?q=dual");
  browser = await launchBrowser();
  page = await newPage(browser);
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (library) removeTree(library.root);
});

describe("transcoded playback", { concurrency: false }, () => {
  it("plays an MKV through HLS", async () => {
    const playlists = [];
    page.on("request", (r) => r.url().includes("/index.m3u8") && playlists.push(new URL(r.url()).pathname));
    await page.goto(`${server.base}/item/${mkvId}`);
    await page.getByTestId("play").click();
    await page.waitForSelector('[data-testid="player"][data-mode="hls"]');
    await waitPlaying(page, 2, 60000);
    assert.equal(playlists[0], `/api/hls/${mkvId}/a0/o0/index.m3u8`);
    await screenshot(page, "hls-01-playing");
  });

  it("switches the audio track through a new transcode at the current position", async () => {
    const before = await videoState(page);
    const switched = page.waitForRequest((r) => new RegExp(`/api/hls/${mkvId}/a1/o\\d+/index.m3u8`).test(r.url()));
    await page.getByRole("button", { name: "Audio" }).click();
    await page.getByTestId("audio-menu").getByRole("menuitemradio", { name: /Français/ }).click();
    const offset = Number(new URL((await switched).url()).pathname.match(/\/o(\d+)\//)[1]);
    assert.ok(offset >= Math.floor(before.offset + before.time) - 1, `new transcode starts at ${offset}, was at ${before.time}`);
    await page.waitForFunction((o) => Number(document.querySelector("video").dataset.offset) === o, offset);
    await waitPlaying(page, 1, 60000);
    await page.getByRole("button", { name: "Audio" }).click();
    assert.match(await page.getByTestId("audio-menu").getByRole("menuitemradio", { checked: true }).textContent(), /^Français/);
    await screenshot(page, "hls-02-audio-menu");
    await page.keyboard.press("Escape");
  });

  it("shows scrubber thumbnails while the pointer moves over the seek bar", async () => {
    const bar = page.getByTestId("seekbar");
    const box = await bar.boundingBox();
    const thumb = page.waitForResponse((r) => r.url().includes(`/api/thumb/${mkvId}?t=`));
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    const answer = await thumb;
    assert.equal(answer.status(), 200);
    assert.equal(answer.headers()["content-type"], "image/jpeg");
    await page.waitForFunction(() => {
      const img = document.querySelector('[data-testid="scrub-thumb"]');
      return img && img.complete && img.naturalWidth > 0;
    });
    assert.equal(new URL(answer.url()).searchParams.get("t"), "15");
    await screenshot(page, "hls-03-scrubber");
  });

  it("resumes a transcode at the saved position with subtitles shifted to its clock", async () => {
    // Leave the player first: it reports its own position on the way out.
    await page.goto(`${server.base}/movies`);
    await page.waitForLoadState("networkidle");
    await server.api("POST", `/api/progress/${mkvId}`, { position: 14, duration: 30 });
    const subtitle = page.waitForRequest((r) => r.url().includes(`/api/subtitles/${mkvId}/track.vtt`));
    await page.goto(`${server.base}/play/${mkvId}`);
    await page.waitForSelector('[data-testid="player"][data-mode="hls"]');
    await waitPlaying(page, 0.5, 60000);
    assert.equal((await videoState(page)).offset, 14);

    await page.getByRole("button", { name: "Subtitles" }).click();
    await page.getByTestId("subtitle-menu").getByRole("menuitemradio", { name: /French|fre|fr/ }).click();
    // Shifted by where the stream really starts: a copied picture starts at the keyframe at or before 14 s.
    const url = new URL((await subtitle).url());
    const start = Number(await page.locator("video").getAttribute("data-start"));
    assert.ok(start > 12.9 && start <= 14, `stream starts at ${start}`);
    assert.equal(Number(url.searchParams.get("offset")), start);
    await page.waitForFunction(() => {
      const track = Array.from(document.querySelector("video").textTracks).find((t) => t.label === "chosen");
      return track && track.activeCues && track.activeCues.length > 0;
    });
    const text = await page.evaluate(() => Array.from(document.querySelector("video").textTracks).find((t) => t.label === "chosen").activeCues[0].text);
    assert.equal(text, "Second part");
    await screenshot(page, "hls-04-resume-subtitles");
  });
});
