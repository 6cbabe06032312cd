import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type HlsType from "hls.js";
import { TokenRequired } from "../api";
import { useApp } from "../context";
import { ProgressReporter, resumePosition } from "../progress";
import {
  canSwitchAudio,
  ERROR_TEXT,
  errorFromStatus,
  hlsAt,
  inIntro,
  initialStream,
  NEXT_COUNTDOWN_SECONDS,
  seekPlan,
  type PlayError,
  type StreamChoice,
} from "../playerState";
import type { Media, Playback } from "../types";
import { displayTitle, episodeCode, episodeTitle, formatTime, subtitleUrl, thumbUrl } from "../urls";

const SUB_OFF = "";

export function Player({ id }: { id: number }) {
  const { api, navigate, needToken } = useApp();
  const video = useRef<HTMLVideoElement>(null);
  const hls = useRef<HlsType | null>(null);
  const [pb, setPb] = useState<Playback | null>(null);
  const [item, setItem] = useState<Media | null>(null);
  const [stream, setStream] = useState<StreamChoice | null>(null);
  const [pendingSeek, setPendingSeek] = useState(0);
  const [position, setPosition] = useState(0);
  const [playing, setPlaying] = useState(false);
  const [error, setError] = useState<PlayError | null>(null);
  const [loadError, setLoadError] = useState("");
  const [subtitle, setSubtitle] = useState(SUB_OFF);
  const [menu, setMenu] = useState<"audio" | "subs" | null>(null);
  const [countdown, setCountdown] = useState<number | null>(null);
  const [hover, setHover] = useState<{ x: number; t: number } | null>(null);
  const [idle, setIdle] = useState(false);
  const [transcode, setTranscode] = useState(true);

  const streamRef = useRef<StreamChoice | null>(null);
  streamRef.current = stream;
  const itemPos = () => (streamRef.current?.offset ?? 0) + (video.current?.currentTime ?? 0);
  const duration = pb?.duration && pb.duration > 0 ? pb.duration : video.current && Number.isFinite(video.current.duration) ? video.current.duration : 0;
  const durationRef = useRef(0);
  durationRef.current = duration;

  const reporter = useMemo(
    () => new ProgressReporter((p, d) => void api.saveProgress(id, p, d).catch(() => undefined)),
    [id],
  );

  // Load what to play, then pick the stream and the starting point.
  useEffect(() => {
    let live = true;
    // The server's own config, not the app's copy, which may still be loading on a fresh page.
    Promise.all([api.playback(id), api.item(id), api.config()]).then(
      ([p, m, config]) => {
        if (!live) return;
        const fromStart = new URLSearchParams(location.search).get("from") === "0";
        const start = fromStart ? 0 : resumePosition(m.position_seconds, p.duration || m.duration_seconds);
        setPb(p);
        setItem(m);
        setTranscode(config.transcode_available);
        if (p.mode === "hls" && !config.transcode_available) {
          setError("transcode-unavailable");
          return;
        }
        const s = initialStream(p, start);
        setStream(s);
        setPendingSeek(start - s.offset);
      },
      (e: Error) => {
        if (!live) return;
        if (e instanceof TokenRequired) needToken();
        setLoadError(e.message === "item not found" ? "This item is no longer in the library." : e.message);
      },
    );
    return () => {
      live = false;
    };
  }, [id]);

  // Attach the stream to the video element: a file address directly, a playlist through hls.js where the
  // browser needs it (native HLS only where hls.js cannot run, as on iOS).
  useEffect(() => {
    const v = video.current;
    if (!v || !stream) return;
    let cancelled = false;
    const url = api.mediaUrl(stream.url);
    const begin = () => {
      if (pendingSeek > 0) v.currentTime = pendingSeek;
      void v.play().catch(() => undefined);
    };
    setError(null);
    if (stream.kind === "direct") {
      v.src = url;
      v.addEventListener("loadedmetadata", begin, { once: true });
    } else {
      // The light build: subtitles come as our own WebVTT track, and the full build's subtitle handling
      // would switch that track off as one it does not know.
      import("hls.js/light").then(({ default: Hls }) => {
        if (cancelled) return;
        if (Hls.isSupported()) {
          const token = api.tokens.get();
          const h = new Hls({
            startPosition: pendingSeek > 0 ? pendingSeek : -1,
            xhrSetup: (xhr) => {
              if (token) xhr.setRequestHeader("Authorization", `Bearer ${token}`);
            },
          });
          hls.current = h;
          h.on(Hls.Events.ERROR, (_e, data) => {
            if (!data.fatal) return;
            const code = (data.response as { code?: number } | undefined)?.code ?? 0;
            if (code === 401) needToken();
            setError(code ? errorFromStatus(code) : "failed");
          });
          h.on(Hls.Events.MANIFEST_PARSED, () => void v.play().catch(() => undefined));
          h.loadSource(url);
          h.attachMedia(v);
        } else {
          v.src = url;
          v.addEventListener("loadedmetadata", begin, { once: true });
        }
      });
    }
    return () => {
      cancelled = true;
      hls.current?.destroy();
      hls.current = null;
    };
  }, [stream]);

  // Report the position on the way out, whichever way that is.
  useEffect(() => {
    const leave = () => {
      if (video.current && streamRef.current && video.current.currentTime > 0) reporter.flush(itemPos(), durationRef.current);
    };
    addEventListener("pagehide", leave);
    return () => {
      removeEventListener("pagehide", leave);
      leave();
    };
  }, [reporter]);

  // The next episode's countdown, which can be cancelled or skipped.
  useEffect(() => {
    if (countdown === null || !pb?.next_episode) return;
    if (countdown <= 0) {
      navigate(`/play/${pb.next_episode.id}?from=0`, true);
      return;
    }
    const t = setTimeout(() => setCountdown((c) => (c === null ? null : c - 1)), 1000);
    return () => clearTimeout(t);
  }, [countdown]);

  // Controls fade out while playing and come back on any movement or key.
  useEffect(() => {
    if (!playing || menu) {
      setIdle(false);
      return;
    }
    let t = setTimeout(() => setIdle(true), 3000);
    const wake = () => {
      setIdle(false);
      clearTimeout(t);
      t = setTimeout(() => setIdle(true), 3000);
    };
    addEventListener("pointermove", wake);
    addEventListener("keydown", wake);
    return () => {
      clearTimeout(t);
      removeEventListener("pointermove", wake);
      removeEventListener("keydown", wake);
    };
  }, [playing, menu]);

  const seekTo = (target: number) => {
    const v = video.current;
    if (!v || !stream || !pb) return;
    const clamped = Math.max(0, duration > 0 ? Math.min(target, duration - 0.5) : target);
    const end = v.seekable.length ? v.seekable.end(v.seekable.length - 1) : 0;
    const plan = seekPlan(stream, clamped, end);
    if (plan.restart) {
      setPendingSeek(0);
      setStream(hlsAt(pb, stream.audioIndex, clamped));
    } else {
      v.currentTime = plan.local;
    }
    setPosition(clamped);
    setCountdown(null);
  };

  const switchAudio = (index: number) => {
    if (!pb || !stream) return;
    setMenu(null);
    if (index === stream.audioIndex) return;
    reporter.flush(itemPos(), duration);
    setPendingSeek(0);
    setStream(hlsAt(pb, index, itemPos()));
  };

  const togglePlay = () => {
    const v = video.current;
    if (!v) return;
    if (v.paused) void v.play().catch(() => undefined);
    else v.pause();
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const tag = (e.target as HTMLElement).tagName;
      if (tag === "INPUT" || tag === "SELECT") return;
      if (e.key === " " || e.key === "k") {
        e.preventDefault();
        togglePlay();
      } else if (e.key === "ArrowRight" && tag !== "BUTTON") seekTo(itemPos() + 10);
      else if (e.key === "ArrowLeft" && tag !== "BUTTON") seekTo(itemPos() - 10);
      else if (e.key === "f") void (document.fullscreenElement ? document.exitFullscreen() : document.documentElement.requestFullscreen?.());
      else if (e.key === "m" && video.current) video.current.muted = !video.current.muted;
      else if (e.key === "Escape" || e.key === "Backspace") {
        if (menu) setMenu(null);
        else history.back();
      }
    };
    addEventListener("keydown", onKey);
    return () => removeEventListener("keydown", onKey);
  });

  // Subtitle cues follow the stream's clock: a transcode started at an offset gets cues shifted by it.
  const subSrc = pb?.subtitles_url && subtitle ? api.mediaUrl(subtitleUrl(pb.subtitles_url, subtitle, stream?.offset ?? 0)) : null;
  useEffect(() => {
    const v = video.current;
    if (!v) return;
    for (const t of Array.from(v.textTracks)) t.mode = subSrc && t.label === "chosen" ? "showing" : "disabled";
  }, [subSrc]);

  const onTimeUpdate = () => {
    const p = itemPos();
    setPosition(p);
    if (!video.current?.paused) reporter.tick(p, duration);
  };

  const onEnded = () => {
    reporter.flush(duration || itemPos(), duration);
    setPlaying(false);
    if (pb?.next_episode) setCountdown(NEXT_COUNTDOWN_SECONDS);
  };

  const onVideoError = async () => {
    const v = video.current;
    if (!v?.error || !stream || stream.kind !== "direct") return;
    const status = await api.probeStatus(stream.url);
    if (status === 401) needToken();
    setError(errorFromStatus(status));
  };

  const seekFromPointer = (e: PointerEvent, el: HTMLElement) => {
    const r = el.getBoundingClientRect();
    const f = Math.min(1, Math.max(0, (e.clientX - r.left) / r.width));
    return { x: e.clientX - r.left, t: f * duration };
  };

  const episode = item?.media_type === "episode";
  const title = item ? (episode ? item.parsed_title : displayTitle(item)) : "";
  const showIntro = inIntro(pb?.intro ?? null, position);
  const next = pb?.next_episode;

  if (loadError) {
    return (
      <main class="player">
        <p class="message error player-message" role="alert">
          {loadError}
        </p>
        <button class="back" onClick={() => history.back()}>
          Back
        </button>
      </main>
    );
  }

  return (
    <main class={`player${idle ? " idle" : ""}`} data-testid="player" data-mode={stream?.kind ?? ""}>
      <video
        ref={video}
        playsInline
        crossOrigin="anonymous"
        data-offset={stream?.offset ?? 0}
        onClick={togglePlay}
        onTimeUpdate={onTimeUpdate}
        onPlay={() => setPlaying(true)}
        onPause={() => {
          setPlaying(false);
          if (video.current && !video.current.ended) reporter.flush(itemPos(), duration);
        }}
        onEnded={onEnded}
        onError={onVideoError}
      >
        {subSrc && <track key={subSrc} kind="subtitles" label="chosen" srclang={pb?.subtitle_tracks.find((t) => t.id === subtitle)?.lang || "und"} src={subSrc} default />}
      </video>

      {error && (
        <p class="message error player-message" role="alert" data-testid="player-error">
          {ERROR_TEXT[error]}
        </p>
      )}

      <div class="top">
        <button class="back" onClick={() => history.back()} aria-label="Back">
          ←
        </button>
        <div class="title">
          <span>{title}</span>
          {item && episode && (
            <span class="sub">
              {episodeCode(item.season, item.episode)} · {episodeTitle(item)}
            </span>
          )}
        </div>
      </div>

      {showIntro && pb?.intro && (
        <button class="skip-intro" autoFocus onClick={() => seekTo(pb.intro!.end)}>
          Skip intro
        </button>
      )}

      {countdown !== null && next && (
        <div class="next-up" role="dialog" aria-label="Next episode" data-testid="next-episode">
          <p>
            Next episode in <strong data-testid="countdown">{countdown}</strong>
          </p>
          <p class="name">
            {episodeCode(next.season, next.episode)} {next.title}
          </p>
          <div class="actions">
            <button class="primary" autoFocus onClick={() => navigate(`/play/${next.id}?from=0`, true)}>
              Play now
            </button>
            <button onClick={() => setCountdown(null)}>Cancel</button>
          </div>
        </div>
      )}

      <div class="controls">
        <div
          class="seek"
          data-testid="seekbar"
          onPointerMove={(e) => setHover(seekFromPointer(e, e.currentTarget as HTMLElement))}
          onPointerLeave={() => setHover(null)}
        >
          {hover && duration > 0 && (
            <div class="scrub" style={{ left: `${hover.x}px` }} data-testid="scrub-preview">
              {transcode && <img src={api.mediaUrl(thumbUrl(id, hover.t))} alt="" data-testid="scrub-thumb" />}
              <span>{formatTime(hover.t)}</span>
            </div>
          )}
          <input
            type="range"
            aria-label="Seek"
            min={0}
            max={duration || 0}
            step={1}
            value={position}
            onInput={(e) => setPosition(Number((e.target as HTMLInputElement).value))}
            onChange={(e) => seekTo(Number((e.target as HTMLInputElement).value))}
          />
        </div>
        <div class="buttons">
          <button onClick={togglePlay} aria-label={playing ? "Pause" : "Play"} data-testid="play-pause">
            {playing ? "❚❚" : "▶"}
          </button>
          <span class="time" data-testid="time">
            {formatTime(position)} / {formatTime(duration)}
          </span>
          <span class="spacer" />
          {pb && canSwitchAudio(pb) && (
            <div class="menu-wrap">
              <button aria-haspopup="menu" aria-expanded={menu === "audio"} onClick={() => setMenu(menu === "audio" ? null : "audio")}>
                Audio
              </button>
              {menu === "audio" && (
                <ul class="menu" role="menu" data-testid="audio-menu">
                  {pb.audio_tracks.map((t) => (
                    <li key={t.index}>
                      <button role="menuitemradio" aria-checked={stream?.audioIndex === t.index} autoFocus={stream?.audioIndex === t.index} onClick={() => switchAudio(t.index)}>
                        {t.label || t.lang || `Track ${t.index + 1}`}
                        {t.channels ? ` · ${t.channels} ch` : ""}
                      </button>
                    </li>
                  ))}
                </ul>
              )}
            </div>
          )}
          {pb && pb.subtitle_tracks.length > 0 && (
            <div class="menu-wrap">
              <button aria-haspopup="menu" aria-expanded={menu === "subs"} onClick={() => setMenu(menu === "subs" ? null : "subs")}>
                Subtitles
              </button>
              {menu === "subs" && (
                <ul class="menu" role="menu" data-testid="subtitle-menu">
                  <li>
                    <button role="menuitemradio" aria-checked={subtitle === SUB_OFF} onClick={() => (setSubtitle(SUB_OFF), setMenu(null))}>
                      Off
                    </button>
                  </li>
                  {pb.subtitle_tracks.map((t) => (
                    <li key={t.id}>
                      <button role="menuitemradio" aria-checked={subtitle === t.id} onClick={() => (setSubtitle(t.id), setMenu(null))}>
                        {t.label || t.lang || t.id}
                      </button>
                    </li>
                  ))}
                </ul>
              )}
            </div>
          )}
          <button aria-label="Full screen" onClick={() => void (document.fullscreenElement ? document.exitFullscreen() : document.documentElement.requestFullscreen?.())}>
            <svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true">
              <path d="M4 9V4h5M15 4h5v5M20 15v5h-5M9 20H4v-5" fill="none" stroke="currentColor" stroke-width="2" />
            </svg>
          </button>
        </div>
      </div>
    </main>
  );
}
