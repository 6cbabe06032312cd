// What the browser tests share: a small library of generated media, the real server on 127.0.0.1 with
// a data directory of its own, and Debian's Chromium driven by playwright-core.
import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from "node:fs";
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

export function video(path, seconds, { container = "mp4", audio = 1, subtitles = null } = {}) {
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

// A film at a constant bitrate (the encoder pads it), so that its bytes and its seconds go evenly: the size a
// torrent download needs to count as a film rather than a sample clip, from a tiny picture.
export function constantRateVideo(path, seconds, bitrate = "8M") {
  mkdirSync(dirname(path), { recursive: true });
  ffmpeg([
    ...["-f", "lavfi", "-i", `testsrc2=size=320x180:rate=15:duration=${seconds}`, "-f", "lavfi", "-i", `sine=duration=${seconds}`],
    ...["-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "15"],
    ...["-b:v", bitrate, "-minrate", bitrate, "-maxrate", bitrate, "-bufsize", "1M", "-x264-params", "nal-hrd=cbr"],
    ...["-c:a", "aac", "-b:a", "48k", "-movflags", "+faststart", path],
  ]);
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

// A real WebDAV server on loopback (rclone), serving a folder read-only with Basic authentication.
export async function startWebDav(folder, { user = "davuser", pass = "Secret123", baseUrl = "" } = {}) {
  const args = ["serve", "webdav", folder, "--addr", "127.0.0.1:0", "--user", user, "--pass", pass, "--read-only", "--copy-links", "--config", "/dev/null"];
  if (baseUrl) args.push("--baseurl", baseUrl);
  const child = spawn("rclone", args, {
    stdio: ["ignore", "pipe", "pipe"],
  });
  let log = "";
  const url = await new Promise((ok, fail) => {
    const timer = setTimeout(() => fail(new Error(`rclone did not start: ${log}`)), 20000);
    const onData = (d) => {
      log += d;
      const m = /WebDav Server started on (http:\/\/127\.0\.0\.1:\d+)/.exec(log);
      if (m) {
        clearTimeout(timer);
        ok(m[1]);
      }
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    child.on("exit", () => fail(new Error(`rclone exited: ${log}`)));
  });
  return {
    url,
    user,
    pass,
    async stop() {
      if (child.exitCode !== null) return;
      const gone = new Promise((r) => child.once("exit", r));
      child.kill("SIGTERM");
      await gone;
    },
  };
}

// A small HTTP service on loopback answering JSON by method and path (at once, or through a promise);
// every request is recorded.
export async function startJsonService(routes) {
  const { createServer: createHttpServer } = await import("node:http");
  const seen = [];
  const server = createHttpServer((req, res) => {
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      const path = req.url.split("?")[0];
      let parsed = null;
      try {
        parsed = body ? JSON.parse(body) : null;
      } catch {
        parsed = body;
      }
      seen.push({ method: req.method, path, url: req.url, headers: req.headers, body: parsed });
      const route = routes[`${req.method} ${path}`] ?? routes[`${req.method} *`];
      // A route may answer later (a promise), as a slow service does.
      Promise.resolve(route ? route({ path, url: req.url, body: parsed, headers: req.headers }) : [404, { error: "not found" }]).then(
        ([status, answer, type = "application/json"]) => {
          res.writeHead(status, { "Content-Type": type });
          res.end(typeof answer === "string" || Buffer.isBuffer(answer) ? answer : JSON.stringify(answer));
        },
      );
    });
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    seen,
    stop: () => new Promise((ok) => server.close(ok)),
  };
}

// The account relay's wire format, as the backend's own fake speaks it: the code 123456 signs in.
export function startFakeRelay() {
  const tokens = [];
  const authed = (headers, answer) => (tokens.some((t) => headers.authorization === `Bearer ${t}`) ? [200, answer] : [401, { error: "bad token" }]);
  return startJsonService({
    "POST /v1/auth/request-code": ({ body }) => (body && typeof body.email === "string" ? [200, { sent: true, email: body.email }] : [400, { error: "email required" }]),
    "POST /v1/auth/verify": ({ body }) => {
      if (!body || body.code !== "123456") return [401, { error: "wrong or expired code" }];
      tokens.push(`session-${tokens.length + 1}`);
      return [200, { token: tokens.at(-1), user: { email: body.email, name: "Household" } }];
    },
    "PUT /v1/server": ({ headers }) => authed(headers, { ok: true }),
    "POST /v1/auth/signout": ({ headers }) => authed(headers, {}),
  });
}

// Screenshots of the current page at desktop and phone sizes.
export async function screenshotBoth(page, name) {
  await screenshot(page, name);
  const size = page.viewportSize();
  await page.setViewportSize({ width: 390, height: 844 });
  await screenshot(page, `${name}-phone`);
  await page.setViewportSize(size);
}

// A real transmission-daemon confined to loopback, with no DHT, LPD, PEX or port mapping, so that it
// never looks for peers beyond this machine.
export async function startTransmission(root) {
  const config = join(root, "transmission");
  const downloads = join(root, "downloads");
  mkdirSync(config, { recursive: true });
  mkdirSync(downloads, { recursive: true });
  const rpcPort = await freePort();
  const peerPort = await freePort();
  writeFileSync(
    join(config, "settings.json"),
    JSON.stringify({
      "rpc-enabled": true,
      "rpc-bind-address": "127.0.0.1",
      "rpc-port": rpcPort,
      "rpc-whitelist-enabled": true,
      "rpc-whitelist": "127.0.0.1",
      "rpc-host-whitelist-enabled": false,
      "rpc-authentication-required": false,
      "bind-address-ipv4": "127.0.0.1",
      "bind-address-ipv6": "::1",
      "peer-port": peerPort,
      "peer-port-random-on-start": false,
      "dht-enabled": false,
      "lpd-enabled": false,
      "pex-enabled": false,
      "utp-enabled": false,
      "port-forwarding-enabled": false,
      "blocklist-enabled": false,
      "download-dir": downloads,
      "incomplete-dir-enabled": false,
      "watch-dir-enabled": false,
      "start-added-torrents": true,
      "message-level": 1,
    }),
  );
  const child = spawn("transmission-daemon", ["-f", "-g", config, "-e", join(config, "log")], { stdio: "ignore" });
  const url = `http://127.0.0.1:${rpcPort}/transmission/rpc`;
  for (let i = 0; i < 100; i++) {
    if (child.exitCode !== null) throw new Error("transmission-daemon exited");
    try {
      const res = await fetch(url, { method: "POST", body: "{}" });
      if (res.status === 409) break;
    } catch {
      /* not listening yet */
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  // The daemon's own RPC, for what a test does to a download behind the server's back.
  let session = "";
  const rpc = async (method, args) => {
    for (let i = 0; i < 2; i++) {
      const res = await fetch(url, { method: "POST", headers: { "X-Transmission-Session-Id": session }, body: JSON.stringify({ method, arguments: args }) });
      if (res.status === 409) {
        session = res.headers.get("x-transmission-session-id") ?? "";
        continue;
      }
      const answer = await res.json();
      if (answer.result !== "success") throw new Error(`${method}: ${answer.result}`);
      return answer.arguments;
    }
    throw new Error(`${method}: no session`);
  };
  return {
    url,
    downloads,
    rpc,
    async stop() {
      if (child.exitCode !== null) return;
      const gone = new Promise((r) => child.once("exit", r));
      child.kill("SIGTERM");
      await gone;
    },
  };
}

// A Torznab feed: every search answers the same two releases.
export function startFakeTorznab() {
  const feed = `<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0" xmlns:torznab="http://torznab.com/schemas/2015/feed">
<channel>
  <item><title>Test Film 2020 1080p</title><size>734003200</size><link>magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&amp;dn=Test%20Film%202020</link>
    <torznab:attr name="seeders" value="42"/><torznab:attr name="peers" value="3"/></item>
  <item><title>Test Film 2020 720p</title><size>400000000</size><link>magnet:?xt=urn:btih:89abcdef0123456789abcdef0123456789abcdef&amp;dn=Test%20Film%20720p</link>
    <torznab:attr name="seeders" value="7"/><torznab:attr name="peers" value="1"/></item>
</channel>
</rss>`;
  return startJsonService({ "GET *": () => [200, feed, "application/rss+xml"] });
}

// The OpenList bridge's admin API as the backend's own fake speaks it, with its WebDAV export passed on
// to a real WebDAV server whose root holds one folder per mount.
export async function startFakeBridge({ username, password, dav }) {
  const { request: httpRequest } = await import("node:http");
  const storages = [];
  let nextId = 1;
  const token = "bridge-token";
  const envelope = (data, code = 200, message = "success") => [200, { code, message, data }];
  const admin = (headers, answer) => (headers.authorization === token ? answer() : envelope(null, 401, "token is invalidated"));
  const fields = [
    { name: "refresh_token", type: "string", default: "", options: "", required: true, help: "Paste the refresh token." },
    { name: "root_folder_id", type: "string", default: "root", options: "", required: false, help: "Leave as it is for the whole drive." },
    { name: "order_by", type: "select", default: "name", options: "name,modified,size", required: false, help: "" },
  ];
  const service = await startJsonService({
    "POST /api/auth/login": ({ body }) =>
      body && body.username === username && body.password === password ? envelope({ token }) : envelope(null, 400, "password is incorrect"),
    "GET /api/admin/driver/names": ({ headers }) => admin(headers, () => envelope(["Local", "GoogleDrive"])),
    "GET /api/admin/driver/info": ({ headers }) => admin(headers, () => envelope({ common: [], additional: fields, config: { name: "GoogleDrive" } })),
    "GET /api/admin/storage/list": ({ headers }) =>
      admin(headers, () => envelope({ content: storages.map((s) => ({ id: s.id, mount_path: s.mount_path, driver: s.driver, status: "work", remark: "" })), total: storages.length })),
    "POST /api/admin/storage/create": ({ headers, body }) =>
      admin(headers, () => {
        const addition = JSON.parse(body.addition);
        if (addition.refresh_token === "bad") return envelope(null, 500, "failed init storage: invalid refresh token");
        storages.push({ id: nextId, mount_path: body.mount_path, driver: body.driver, addition });
        return envelope({ id: nextId++ });
      }),
    "POST /api/admin/storage/delete": ({ headers, url }) =>
      admin(headers, () => {
        const id = Number(new URL(url, "http://x").searchParams.get("id"));
        const at = storages.findIndex((s) => s.id === id);
        if (at < 0) return envelope(null, 500, "storage not found");
        storages.splice(at, 1);
        return envelope(null);
      }),
  });
  // WebDAV under /dav goes to the real server (serving under the same /dav prefix), headers and all.
  const { createServer: createHttpServer } = await import("node:http");
  const target = new URL(dav.url);
  const front = createHttpServer((req, res) => {
    if (!req.url.startsWith("/dav")) {
      const upstream = httpRequest({ host: "127.0.0.1", port: new URL(service.base).port, path: req.url, method: req.method, headers: req.headers }, (u) => {
        res.writeHead(u.statusCode, u.headers);
        u.pipe(res);
      });
      req.pipe(upstream);
      return;
    }
    const upstream = httpRequest({ host: "127.0.0.1", port: target.port, path: req.url, method: req.method, headers: { ...req.headers, host: target.host } }, (u) => {
      res.writeHead(u.statusCode, u.headers);
      u.pipe(res);
    });
    upstream.on("error", () => res.destroy());
    req.pipe(upstream);
  });
  await new Promise((ok) => front.listen(0, "127.0.0.1", ok));
  return {
    base: `http://127.0.0.1:${front.address().port}`,
    storages,
    seen: service.seen,
    async stop() {
      await new Promise((ok) => front.close(ok));
      await service.stop();
    },
  };
}

// A real OpenSSH sshd on loopback serving SFTP only (internal-sftp) from a folder, for one test account
// whose password is fresh per run. Creating the account and setting its password need root; without root
// or sshd this answers null and the caller skips with the reason. The account is the backend tests' own,
// so the same machine-wide lock is held while it serves: neither changes the password under the other.
export const SFTP_USER = "vidloomsftp";

export function sftpUnavailable() {
  if (process.getuid?.() !== 0) return "starting sshd for a test account needs root";
  for (const tool of ["/usr/sbin/sshd", "/usr/sbin/chpasswd", "/usr/sbin/useradd", "/usr/bin/ssh-keygen", "/usr/bin/flock"]) {
    try {
      execFileSync("test", ["-x", tool]);
    } catch {
      return `${tool} is missing (scripts/bootstrap installs it)`;
    }
  }
  return null;
}

export async function startSftp(root, share) {
  const dir = mkdtempSync(join(root, "sshd-"));
  // The lock is held by a child that lives until it is told to end (its input closes).
  const holder = spawn("flock", [join(tmpdir(), "vidloom-sftp-account.lock"), "sh", "-c", "echo locked; exec cat"], { stdio: ["pipe", "pipe", "ignore"] });
  await new Promise((ok, fail) => {
    holder.stdout.once("data", ok);
    holder.once("exit", () => fail(new Error("could not take the SFTP account lock")));
  });
  let child = null;
  try {
    try {
      execFileSync("id", ["-u", SFTP_USER], { stdio: "ignore" });
    } catch {
      execFileSync("useradd", ["-M", "-N", "-d", "/nonexistent", "-s", "/usr/sbin/nologin", SFTP_USER]);
    }
    const password = randomBytes(12).toString("hex");
    execFileSync("chpasswd", [], { input: `${SFTP_USER}:${password}\n` });
    mkdirSync("/run/sshd", { recursive: true });
    // sshd drops to the account, which must be able to walk down to the share.
    for (let p = share; p.startsWith(tmpdir() + "/"); p = dirname(p)) chmodSync(p, statSync(p).mode | 0o055);
    execFileSync("ssh-keygen", ["-q", "-t", "ed25519", "-N", "", "-f", join(dir, "host_ed25519")]);
    const port = await freePort();
    const config = join(dir, "sshd_config");
    writeFileSync(
      config,
      [
        `ListenAddress 127.0.0.1:${port}`,
        `HostKey ${join(dir, "host_ed25519")}`,
        `PidFile ${join(dir, "sshd.pid")}`,
        "UsePAM no",
        "PasswordAuthentication yes",
        "PubkeyAuthentication no",
        `AllowUsers ${SFTP_USER}`,
        "StrictModes no",
        "Subsystem sftp internal-sftp",
        `ForceCommand internal-sftp -d ${share}`,
        "LogLevel VERBOSE",
        "",
      ].join("\n"),
    );
    child = spawn("/usr/sbin/sshd", ["-D", "-e", "-f", config], { stdio: ["ignore", "ignore", "pipe"] });
    let log = "";
    await new Promise((ok, fail) => {
      const timer = setTimeout(() => fail(new Error(`sshd did not start: ${log}`)), 20000);
      child.stderr.on("data", (d) => {
        log = (log + d).slice(-8000);
        if (log.includes("Server listening on 127.0.0.1")) {
          clearTimeout(timer);
          ok();
        }
      });
      child.once("exit", () => fail(new Error(`sshd exited: ${log}`)));
    });
    const sshd = child;
    return {
      host: "127.0.0.1",
      port,
      user: SFTP_USER,
      password,
      log: () => log,
      async stop() {
        if (sshd.exitCode === null) {
          const gone = new Promise((r) => sshd.once("exit", r));
          sshd.kill("SIGTERM");
          await gone;
        }
        holder.stdin.end();
      },
    };
  } catch (e) {
    child?.kill("SIGTERM");
    holder.stdin.end();
    throw e;
  }
}
