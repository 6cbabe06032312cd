import { describe, expect, it } from "vitest";
import { Api, ApiError, errorMessage, isAbort, TokenRequired, withToken, type TokenStore } from "./api";

function memoryTokens(initial = ""): TokenStore {
  let token = initial;
  return { get: () => token, set: (t) => (token = t) };
}

interface Seen {
  url: string;
  init?: RequestInit;
}

function fakeServer(status: number, body: string, headers: Record<string, string> = {}) {
  const seen: Seen[] = [];
  const fetcher = async (url: string, init?: RequestInit) => {
    seen.push({ url, init });
    return new Response(body, { status, headers: { "Content-Type": "application/json", ...headers } });
  };
  return { seen, fetcher };
}

// The access gate's refusal as the server sends it.
const GATE_BODY = '{"error":"access token required"}';
const GATE_CHALLENGE = { "WWW-Authenticate": 'Bearer realm="vidloom"' };

// An Api that counts how often it asked for the token.
function promptingApi(fetcher: (url: string, init?: RequestInit) => Promise<Response>) {
  const asked = { count: 0 };
  const api = new Api(memoryTokens("old"), fetcher, () => asked.count++);
  return { api, asked };
}

describe("Api requests", () => {
  it("sends the saved token as a bearer header and JSON bodies", async () => {
    const { seen, fetcher } = fakeServer(200, '{"ok":true,"watched":false}');
    const api = new Api(memoryTokens("s3cr/t+x"), fetcher);
    const answer = await api.saveProgress(7, 12.5, 100);
    expect(answer).toEqual({ ok: true, watched: false });
    expect(seen[0].url).toBe("/api/progress/7");
    expect(seen[0].init?.method).toBe("POST");
    expect((seen[0].init?.headers as Record<string, string>).Authorization).toBe("Bearer s3cr/t+x");
    expect(JSON.parse(String(seen[0].init?.body))).toEqual({ position: 12.5, duration: 100 });
    expect(seen[0].init?.keepalive).toBe(true);
  });

  it("sends no authorization header without a token", async () => {
    const { seen, fetcher } = fakeServer(200, "[]");
    await new Api(memoryTokens(), fetcher).movies();
    expect(seen[0].init?.headers).not.toHaveProperty("Authorization");
  });

  it.each([
    ["movies without a search", undefined, "/api/library/movies"],
    ["movies with an empty search", "", "/api/library/movies"],
    ["a search with spaces and an ampersand", "fast & furious", "/api/library/movies?q=fast%20%26%20furious"],
  ])("builds the address of %s", async (_name, q, url) => {
    const { seen, fetcher } = fakeServer(200, "[]");
    await new Api(memoryTokens(), fetcher).movies(q);
    expect(seen[0].url).toBe(url);
  });

  it.each([
    ["a year", "Big Buck", "2020", "/api/library/items/4/candidates?q=Big%20Buck&year=2020"],
    // An empty year is sent, so that it means any year rather than the item's own.
    ["no year", "Amélie & co", "", "/api/library/items/4/candidates?q=Am%C3%A9lie%20%26%20co&year="],
  ])("asks for match candidates with %s", async (_name, q, year, url) => {
    const { seen, fetcher } = fakeServer(200, "[]");
    await new Api(memoryTokens(), fetcher).candidates(4, q, year);
    expect(seen[0].url).toBe(url);
  });

  it("pins a match with the entry's id and kind, and undoes it with DELETE", async () => {
    const { seen, fetcher } = fakeServer(200, '{"id":4}');
    const api = new Api(memoryTokens(), fetcher);
    await api.match(4, { tmdb_id: 603, media_type: "movie" });
    await api.unmatch(4);
    expect(seen.map((s) => [s.init?.method, s.url])).toEqual([
      ["POST", "/api/library/items/4/match"],
      ["DELETE", "/api/library/items/4/match"],
    ]);
    expect(JSON.parse(String(seen[0].init?.body))).toEqual({ tmdb_id: 603, media_type: "movie" });
  });

  it("puts a show's name key into one path segment", async () => {
    const { seen, fetcher } = fakeServer(200, "[]");
    await new Api(memoryTokens(), fetcher).episodes("name:AC/DC: Live?");
    expect(seen[0].url).toBe("/api/library/shows/name%3AAC%2FDC%3A%20Live%3F/episodes");
  });

  it.each([
    ["the access gate's refusal", GATE_BODY, GATE_CHALLENGE, true],
    ["the gate's challenge in other letters", GATE_BODY, { "WWW-Authenticate": 'bearer realm="vidloom"' }, true],
    ["a relay refusing a sign-in code", '{"detail":"invalid code"}', {}, false],
    // The body alone does not make a refusal the gate's: the challenge does.
    ["the gate's words without its challenge", GATE_BODY, {}, false],
    ["another realm's challenge", GATE_BODY, { "WWW-Authenticate": 'Bearer realm="relay"' }, false],
    ["a 401 that is not JSON", "<html>401</html>", {}, false],
  ])("a 401 asks for the token only for %s", async (_name, body, headers, prompt) => {
    const { fetcher } = fakeServer(401, body, headers);
    const { api, asked } = promptingApi(fetcher);
    const error = await api.shows().catch((e) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect(error.status).toBe(401);
    expect(error instanceof TokenRequired).toBe(prompt);
    expect(asked.count).toBe(prompt ? 1 : 0);
  });

  it("asks for the token when the gate refuses an HLS start or a media address", async () => {
    const { fetcher } = fakeServer(401, GATE_BODY, GATE_CHALLENGE);
    const { api, asked } = promptingApi(fetcher);
    expect(await api.hlsStart("/api/hls/1/a0/o0/index.m3u8", 0).catch((e) => e)).toBeInstanceOf(TokenRequired);
    expect(asked.count).toBe(1);
    expect(await api.probeStatus("/api/stream/1")).toBe(401);
    expect(asked.count).toBe(2);
  });

  it("does not ask for the token when an HLS start or a media address is refused otherwise", async () => {
    const { fetcher } = fakeServer(401, '{"detail":"no"}');
    const { api, asked } = promptingApi(fetcher);
    const error = await api.hlsStart("/api/hls/1/a0/o0/index.m3u8", 0).catch((e) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect(error).not.toBeInstanceOf(TokenRequired);
    expect(await api.probeStatus("/api/stream/1")).toBe(401);
    expect(asked.count).toBe(0);
  });

  it.each([
    ["the gate refuses it", 401, 'Bearer realm="vidloom"', 1],
    ["another 401", 401, null, 0],
    ["it loads", 200, null, 0],
  ])("lets a library's request carry the token, and asks for a new one when %s", (_name, status, challenge, prompts) => {
    const sent: [string, string][] = [];
    let onLoad = () => {};
    const xhr = {
      status,
      setRequestHeader: (name: string, value: string) => sent.push([name, value]),
      addEventListener: (_type: string, listener: () => void) => (onLoad = listener),
      getResponseHeader: (name: string) => (name.toLowerCase() === "www-authenticate" ? challenge : null),
    };
    const { api, asked } = promptingApi(fakeServer(200, "{}").fetcher);
    api.authorize(xhr as unknown as XMLHttpRequest);
    onLoad();
    expect(sent).toEqual([["Authorization", "Bearer old"]]);
    expect(asked.count).toBe(prompts);
  });

  it("treats an answer that is not JSON as an error, not as null", async () => {
    const { fetcher } = fakeServer(200, "<!doctype html><title>VidLoom</title>");
    const error = await new Api(memoryTokens(), fetcher).get<never>("/api/no-such-thing").catch((e: ApiError) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect(error.status).toBe(200);
    expect(error.detail).toMatch(/did not answer with data/);
  });

  it("reports an unreachable server as status 0, and a cancelled request as an abort", async () => {
    const down = new Api(memoryTokens(), async () => {
      throw new TypeError("Failed to fetch");
    });
    const error = await down.sources().catch((e) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect(error.network).toBe(true);

    const abort = new AbortController();
    const slow = new Api(memoryTokens(), (_url, init) => {
      return new Promise((_ok, fail) => init?.signal?.addEventListener("abort", () => fail(new DOMException("aborted", "AbortError"))));
    });
    const pending = slow.sources(abort.signal).catch((e) => e);
    abort.abort();
    expect(isAbort(await pending)).toBe(true);
  });

  it.each([
    [404, '{"detail":"item not found"}', "item not found"],
    [422, '{"detail":[{"loc":["body","position"],"msg":"field required"}]}', "field required"],
    [503, '{"detail":"ffmpeg not installed on the server"}', "ffmpeg not installed on the server"],
    [500, "<html>oops</html>", "request failed (500)"],
    [502, "", "request failed (502)"],
  ])("reports status %i with the server's message", async (status, body, message) => {
    const { fetcher } = fakeServer(status, body);
    const error = await new Api(memoryTokens(), fetcher).item(1).catch((e) => e);
    expect(error).toBeInstanceOf(ApiError);
    expect(error).not.toBeInstanceOf(TokenRequired);
    expect(error.status).toBe(status);
    expect(error.message).toBe(message);
  });

  it("answers a media address's status with HEAD and the token in the query", async () => {
    const { seen, fetcher } = fakeServer(404, "");
    const status = await new Api(memoryTokens("t"), fetcher).probeStatus("/api/stream/3");
    expect(status).toBe(404);
    expect(seen[0]).toMatchObject({ url: "/api/stream/3?token=t", init: { method: "HEAD" } });
  });
});

describe("withToken", () => {
  it.each([
    ["/api/stream/1", "", "/api/stream/1"],
    ["/api/stream/1", "abc", "/api/stream/1?token=abc"],
    ["/api/subtitles/1/track.vtt?id=ext%3Aa.srt", "abc", "/api/subtitles/1/track.vtt?id=ext%3Aa.srt&token=abc"],
    ["/api/thumb/1?t=5#x", "a/b+c d", "/api/thumb/1?t=5&token=a%2Fb%2Bc%20d#x"],
  ])("%s with token %j", (url, token, expected) => {
    expect(withToken(url, token)).toBe(expected);
  });
});

describe("errorMessage", () => {
  it("prefers detail text, then the gate's error field", () => {
    expect(errorMessage(401, { error: "access token required" })).toBe("access token required");
    expect(errorMessage(400, { detail: "unknown kind 'x'", error: "other" })).toBe("unknown kind 'x'");
    expect(errorMessage(422, { detail: ["a", "b"] })).toBe("a; b");
  });
});
