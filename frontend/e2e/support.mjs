// What the browser tests share: a small library of generated media, the real server on 127.0.0.1 with
// a data directory of its own, and Debian's Chromium driven by playwright-core.
import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const frontendDir = resolve(here, "..");
export const repoDir = resolve(frontendDir, "..");
export const artifactsDir = join(frontendDir, "test-artifacts");

// The browser maps this name to the loopback address, so a page can reach the server under a host name
// that is not private and meet the access gate, while every packet stays on this machine.
export const PUBLIC_NAME = "vidloom.test";

function ffmpeg(args) {
  execFileSync(process.env.FFMPEG_BIN || "ffmpeg", ["-nostdin", "-hide_banner", "-loglevel", "error", "-y", ...args], { stdio: "inherit" });
}

function video(path, seconds, { container = "mp4", audio = 1, subtitles = null } = {}) {
  mkdirSync(dirname(path), { recursive: true });
  const inputs = ["-f", "lavfi", "-i", `testsrc2=size=320x180:rate=15:duration=${seconds}`];
  const maps = ["-map", "0:v"];
  const meta = [];
  const tones = [440, 880, 660];
  for (let i = 0; i < audio; i++) {
    inputs.push("-f", "lavfi", "-i", `sine=frequency=${tones[i]}:sample_rate=48000:duration=${seconds}`);
    maps.push("-map", `${i + 1}:a`);
  }
  if (audio === 2) {
    meta.push("-metadata:s:a:0", "language=eng", "-metadata:s:a:0", "title=English");
    meta.push("-metadata:s:a:1", "language=fre", "-metadata:s:a:1", "title=Français");
    meta.push("-disposition:v:0", "default", "-disposition:a:0", "default", "-disposition:a:1", "0");
  }
  if (subtitles) {
    inputs.push("-i", subtitles);
    maps.push("-map", `${audio + 1}:s`);
    meta.push("-c:s", "srt", "-metadata:s:s:0", "language=fre", "-disposition:s:0", "0");
  }
  const faststart = container === "mp4" ? ["-movflags", "+faststart"] : [];
  ffmpeg([...inputs, ...maps, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "15", "-c:a", "aac", "-b:a", "48k", ...meta, ...faststart, path]);
}

// The library every test file uses. Names follow what people keep on disk; nothing is matched on TMDB.
export function makeLibrary() {
  const root = mkdtempSync(join(tmpdir(), "vidloom-e2e-"));
  const lib = join(root, "library");
  const movies = join(lib, "Movies");
  video(join(movies, "Big Buck Test (2020).mp4"), 60);
  writeFileSync(
    join(movies, "Big Buck Test (2020).en.srt"),
    "1\n00:00:00,500 --> 00:00:59,000\nHello from the sidecar\n\n",
  );
  video(join(movies, "Another Film (2019).mp4"), 4);
  video(join(movies, "Gone Movie (2018).mp4"), 4);
  // Its embedded subtitle changes at 10 s, so a cue shows whether the subtitles follow a transcode that
  // started later in the film.
  const cues = join(root, "dual.srt");
  writeFileSync(cues, "1\n00:00:00,500 --> 00:00:10,000\nFirst part\n\n2\n00:00:10,000 --> 00:00:29,500\nSecond part\n\n");
  video(join(movies, "Dual Audio (2021).mkv"), 30, { container: "mkv", audio: 2, subtitles: cues });
  // Long enough that the assumed 3-second intro ends within the first third, where "Skip intro" is offered.
  const show = join(lib, "Shows", "Test Show");
  video(join(show, "Test Show S01E01.mp4"), 10);
  video(join(show, "Test Show S01E02.mp4"), 10);
  return { root, lib, files: { gone: join(movies, "Gone Movie (2018).mp4") }, videoCount: 6 };
}

function freePort() {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.on("error", fail);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

export async function startServer(root, env = {}) {
  const bin = resolve(process.env.VIDLOOM_BIN || join(repoDir, "build", "vidloom"));
  const backendDir = mkdtempSync(join(root, "backend-"));
  const port = await freePort();
  const child = spawn(bin, ["serve", "--host", "127.0.0.1", "--port", String(port)], {
    env: {
      PATH: process.env.PATH,
      HOME: process.env.HOME,
      VIDLOOM_BACKEND_DIR: backendDir,
      VIDLOOM_DATA_DIR: join(backendDir, "data"),
      OBREL_DIST_DIR: join(frontendDir, "dist"),
      VIDLOOM_INTRO_SECONDS: "3",
      VIDLOOM_WORKERS: "8",
      ...env,
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let log = "";
  child.stderr.on("data", (d) => (log = (log + d).slice(-4000)));
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 200; i++) {
    if (child.exitCode !== null) throw new Error(`server exited: ${log}`);
    try {
      if ((await fetch(`${base}/api/health`)).ok) break;
    } catch {
      /* not listening yet */
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return {
    base,
    port,
    publicBase: `http://${PUBLIC_NAME}:${port}`,
    async api(method, path, body, token) {
      const headers = { "Content-Type": "application/json" };
      if (token) headers.Authorization = `Bearer ${token}`;
      const res = await fetch(base + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
      const text = await res.text();
      if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
      return text ? JSON.parse(text) : null;
    },
    async stop() {
      if (child.exitCode !== null) return;
      const gone = new Promise((r) => child.once("exit", r));
      child.kill("SIGTERM");
      await gone;
    },
  };
}

// Adds the library as a local source through the API and waits for its scan to end.
export async function addAndScan(server, lib, token) {
  const source = await server.api("POST", "/api/sources", { name: "Library", kind: "local", path: lib }, token);
  await server.api("POST", `/api/sources/${source.id}/scan`, {}, token);
  for (let i = 0; i < 300; i++) {
    const st = await server.api("GET", `/api/sources/${source.id}/scan`, undefined, token);
    if (st.state === "done") return source;
    if (st.state === "error") throw new Error(`scan failed: ${st.error}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("scan did not end");
}

export function chromiumPath() {
  if (process.env.CHROMIUM_BIN) return process.env.CHROMIUM_BIN;
  for (const name of ["chromium", "chromium-browser"]) {
    try {
      return execFileSync("which", [name], { encoding: "utf8" }).trim();
    } catch {
      /* try the next name */
    }
  }
  throw new Error("chromium is missing (scripts/bootstrap installs it)");
}

export async function launchBrowser() {
  mkdirSync(artifactsDir, { recursive: true });
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", `--host-resolver-rules=MAP ${PUBLIC_NAME} 127.0.0.1`],
  });
}

// A page whose videos start muted: headless Chromium refuses to autoplay sound.
export async function newPage(browser) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  await context.addInitScript(() => {
    const play = HTMLMediaElement.prototype.play;
    HTMLMediaElement.prototype.play = function () {
      this.muted = true;
      return play.call(this);
    };
  });
  const page = await context.newPage();
  page.on("pageerror", (e) => console.error(`page error: ${e.message}`));
  return page;
}

export async function screenshot(page, name) {
  await page.screenshot({ path: join(artifactsDir, `${name}.png`) });
}

// Waits until the page's video has played past the given time of its own clock.
export async function waitPlaying(page, past = 1, timeout = 30000) {
  await page.waitForFunction((t) => {
    const v = document.querySelector("video");
    return !!v && !v.paused && v.currentTime > t && v.videoWidth > 0;
  }, past, { timeout });
}

export function videoState(page) {
  return page.evaluate(() => {
    const v = document.querySelector("video");
    return { time: v.currentTime, paused: v.paused, src: v.currentSrc, offset: Number(v.dataset.offset || 0), width: v.videoWidth };
  });
}

// Moves the player's seek bar to a time, as a drag that ends there does.
export async function seekBarTo(page, seconds) {
  await page.evaluate((t) => {
    const input = document.querySelector('[data-testid="seekbar"] input');
    input.value = String(t);
    input.dispatchEvent(new Event("input", { bubbles: true }));
    input.dispatchEvent(new Event("change", { bubbles: true }));
  }, seconds);
}

export function removeTree(path) {
  rmSync(path, { recursive: true, force: true });
}
