import type { RefObject } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import type HlsType from "hls.js";
import { type Api, ApiError, TokenRequired } from "../../api";
import { errorFromStatus, hlsSessionPath, localTime, type PlayError, type StreamChoice } from "../../playerState";
import type { Playhead } from "./usePlayhead";

// Attaches the stream to the video element: a file address directly, a playlist through hls.js where the
// browser needs it (native HLS only where hls.js cannot run, as on iOS). An HLS session is asked for first
// by the player itself, which learns where its clock starts; hls.js then finds it ready. Answers where the
// stream's clock 0 lies in the film once the stream answers (null until then), and lets go of a session as
// soon as the player leaves it.
export function useHlsAttachment(
  api: Api,
  video: RefObject<HTMLVideoElement>,
  stream: StreamChoice | null,
  playhead: Playhead,
  onError: (error: PlayError | null) => void,
): number | null {
  // Where the current stream's clock 0 lies in the film: the asked offset, or the keyframe before it when
  // the server copies the picture.
  const [clockStart, setClockStart] = useState<number | null>(null);
  const hls = useRef<HlsType | null>(null);
  // The last session let go of: a new one is asked for only after it, so the two never overlap.
  const releasing = useRef<Promise<unknown>>(Promise.resolve());

  useEffect(() => {
    const v = video.current;
    if (!v || !stream) return;
    let cancelled = false;
    const target = playhead.target ?? stream.offset;
    onError(null);
    setClockStart(null);
    const release = () => {
      const path = stream.kind === "hls" ? hlsSessionPath(stream.url) : null;
      if (path) releasing.current = api.releaseHls(path);
    };
    // Set even when it is 0: a playlist that is still growing may otherwise start where it ends now.
    const begin = (local: number) => () => {
      if (v.currentTime !== local) v.currentTime = local;
      void v.play().catch(() => undefined);
    };
    const attach = async () => {
      let start = stream.offset;
      if (stream.kind === "hls" && hlsSessionPath(stream.url)) {
        // The old session is let go of first (it may be this very key), but a server slow to stop it (a remote
        // file's read in progress) does not hold the new one up for long.
        await Promise.race([releasing.current, new Promise((r) => setTimeout(r, 1500))]);
        try {
          start = await api.hlsStart(stream.url, stream.offset);
        } catch (e) {
          if (cancelled) return;
          onError(e instanceof TokenRequired ? "denied" : e instanceof ApiError ? errorFromStatus(e.status) : "failed");
          return;
        }
      }
      if (cancelled) return;
      playhead.start = start;
      setClockStart(start);
      const local = localTime(target, start);
      const url = api.mediaUrl(stream.url);
      if (stream.kind === "direct") {
        v.src = url;
        v.addEventListener("loadedmetadata", begin(local), { once: true });
        return;
      }
      // The light build: subtitles come as our own WebVTT track, and the full build's subtitle handling
      // would switch that track off as one it does not know.
      const { default: Hls } = await import("hls.js/light");
      if (cancelled) return;
      if (Hls.isSupported()) {
        // A transcode's playlist grows until the transcode ends, so hls.js takes it for a live stream and, left
        // to itself (-1), starts near its live edge: seconds into the film on a first play. The start is always
        // given, the resume point or 0.
        const h = new Hls({ startPosition: local, xhrSetup: (xhr) => api.authorize(xhr) });
        hls.current = h;
        h.on(Hls.Events.ERROR, (_e, data) => {
          if (!data.fatal) return;
          const code = (data.response as { code?: number } | undefined)?.code ?? 0;
          onError(code ? errorFromStatus(code) : "failed");
        });
        h.on(Hls.Events.MANIFEST_PARSED, () => void v.play().catch(() => undefined));
        h.loadSource(url);
        h.attachMedia(v);
      } else {
        v.src = url;
        v.addEventListener("loadedmetadata", begin(local), { once: true });
      }
    };
    void attach();
    // The page going away is one more reason to let go of the session.
    addEventListener("pagehide", release);
    return () => {
      cancelled = true;
      removeEventListener("pagehide", release);
      hls.current?.destroy();
      hls.current = null;
      // Seeking elsewhere, another audio track, another item, leaving: the server stops this one at once.
      release();
    };
  }, [api, video, stream, playhead, onError]);

  return clockStart;
}
