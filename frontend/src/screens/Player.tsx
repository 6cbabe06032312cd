import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import type HlsType from "hls.js";
import { ApiError, TokenRequired } from "../api";
import { useApp, usePoll } from "../context";
import { ProgressReporter, resumePosition } from "../progress";
import {
  canSwitchAudio,
  clampToPlayable,
  ERROR_TEXT,
  errorFromStatus,
  heldText,
  hlsAt,
  hlsSessionPath,
  initialStream,
  localTime,
  NEXT_COUNTDOWN_SECONDS,
  offerSkipIntro,
  PLAYBACK_RATES,
  playableEnd,
  playableSeconds,
  reloadForMore,
  seekPlan,
  type PlayError,
  type StreamChoice,
} from "../playerState";
import type { Media, Playback } from "../types";
import { displayTitle, episodeCode, episodeTitle, formatTime, subtitleUrl, thumbUrl } from "../urls";

const SUB_OFF = "";
const SEEK_STEP = 10;

// The chosen subtitle track of the video element, if it has one.
function chosenTrack(v: HTMLVideoElement): TextTrack | undefined {
  return Array.from(v.textTracks).find((t) => t.label === "chosen");
}

export function Player({ id }: { id: number }) {
  const { api, navigate, needToken } = useApp();
  const video = useRef<HTMLVideoElement>(null);
  const controls = useRef<HTMLDivElement>(null);
  const hls = useRef<HlsType | null>(null);
  const [pb, setPb] = useState<Playback | null>(null);
  const [item, setItem] = useState<Media | null>(null);
  const [stream, setStream] = useState<StreamChoice | null>(null);
  // Where the current stream's clock 0 lies in the film: the asked offset, or the keyframe before it when
  // the server copies the picture. Known once the stream answers.
  const [clockStart, setClockStart] = useState<number | null>(null);
  const [position, setPosition] = useState(0);
  const [playing, setPlaying] = useState(false);
  const [error, setError] = useState<PlayError | null>(null);
  const [loadError, setLoadError] = useState("");
  const [subtitle, setSubtitle] = useState(SUB_OFF);
  const [menu, setMenu] = useState<"audio" | "subs" | "speed" | null>(null);
  const [countdown, setCountdown] = useState<number | null>(null);
  const [hover, setHover] = useState<{ x: number; t: number } | null>(null);
  const [idle, setIdle] = useState(false);
  const [transcode, setTranscode] = useState(true);
  const [volume, setVolume] = useState(1);
  const [muted, setMuted] = useState(false);
  const [rate, setRate] = useState(1);
  const [aspect, setAspect] = useState(16 / 9);
  // Why a seek stopped short of where it was asked to go (the edge of a download), shown for a while.
  const [held, setHeld] = useState<{ text: string; at: number } | null>(null);
  // Playing has caught up with the download: the browser waits for bytes the server does not have yet.
  const [starved, setStarved] = useState(false);

  const streamRef = useRef<StreamChoice | null>(null);
  streamRef.current = stream;
  const startRef = useRef(0);
  // A point of the film the player is on its way to (a resume point, a seek that needs a new stream): the
  // position until the stream plays there, so leaving meanwhile saves it rather than the stream's 0.
  const targetRef = useRef<number | null>(null);
  // Reports for the item whose stream is loaded; none while another item loads.
  const reporterRef = useRef<ProgressReporter | null>(null);
  // The last session let go of: a new one is asked for only after it, so the two never overlap.
  const releasing = useRef<Promise<unknown>>(Promise.resolve());
  // Reads only refs, so it stays the same function for the player's life.
  const itemPos = useCallback(() => targetRef.current ?? startRef.current + (video.current?.currentTime ?? 0), []);
  const duration = pb?.duration && pb.duration > 0 ? pb.duration : video.current && Number.isFinite(video.current.duration) ? video.current.duration : 0;
  const durationRef = useRef(0);
  durationRef.current = duration;

  // A downloading item plays only as far as its file is complete from the start; that edge moves on while
  // the download runs, and the whole item counts once the piece map cannot be had (the stream then serves
  // the whole file too).
  const downloading = !!item?.downloading;
  const pieces = usePoll((a, signal) => (downloading ? a.pieceMap(id, signal) : Promise.resolve(null)), [id, downloading], 4000, (m) => !!m && !m.complete);
  const pieceMap = pieces.error && !pieces.polling ? null : (pieces.data ?? null);
  const estimate = playableSeconds(pieceMap, duration);
  const playableNow = () => playableEnd(estimate, itemPos());
  // The edge the stalled file was last loaded again for.
  const reloadedFor = useRef<number | null>(null);
  // Once more has arrived, the stalled file is loaded again and goes on from where it stopped: a browser
  // that was refused the next bytes does not ask again by itself, not even when told to seek or to load
  // the same address again (it remembers where that address ended), so the address changes a little.
  useEffect(() => {
    const v = video.current;
    if (!starved || !v || stream?.kind !== "direct") return;
    if (!reloadForMore(estimate, v.currentTime, reloadedFor.current)) return;
    reloadedFor.current = estimate;
    const at = v.currentTime;
    targetRef.current = at;
    setStarved(false);
    v.addEventListener(
      "loadedmetadata",
      () => {
        v.currentTime = at;
        void v.play().catch(() => undefined);
      },
      { once: true },
    );
    const url = new URL(v.src);
    url.searchParams.set("more", String(Date.now()));
    v.src = url.toString();
  }, [starved, estimate, stream]);
  // The same edge that seeks are held at, so the strip and the words agree.
  const shownLimit = playableNow();

  const release = useCallback(
    (s: StreamChoice | null) => {
      const path = s && s.kind === "hls" ? hlsSessionPath(s.url) : null;
      if (path) releasing.current = api.releaseHls(path);
    },
    [api],
  );

  // Report the position on the way out, whichever way that is. Declared before the loading below, so that
  // on a change of item it reports for the item being left before that one's reporter is dropped.
  useEffect(() => {
    const leave = () => {
      const r = reporterRef.current;
      const moved = targetRef.current !== null ? targetRef.current > 0 : (video.current?.currentTime ?? 0) > 0;
      if (r && moved) r.flush(itemPos(), durationRef.current);
    };
    const hide = () => {
      leave();
      release(streamRef.current);
    };
    addEventListener("pagehide", hide);
    return () => {
      removeEventListener("pagehide", hide);
      leave();
    };
  }, [id, itemPos, release]);

  // Load what to play, then pick the stream and the starting point.
  useEffect(() => {
    let live = true;
    reporterRef.current = null;
    setCountdown(null);
    // The server's own config, not the app's copy, which may still be loading on a fresh page.
    const load = async () => {
      const [p, m, config] = await Promise.all([api.playback(id), api.item(id), api.config()]);
      // A download resumes no further than it reaches.
      const map = m.downloading ? await api.pieceMap(id).catch(() => null) : null;
      return [p, m, config, map] as const;
    };
    load().then(
      ([p, m, config, map]) => {
        if (!live) return;
        const fromStart = new URLSearchParams(location.search).get("from") === "0";
        const length = p.duration || m.duration_seconds;
        const resume = clampToPlayable(fromStart ? 0 : resumePosition(m.position_seconds, length), playableSeconds(map, length));
        const start = resume.target;
        if (resume.held) setHeld({ text: heldText(start), at: Date.now() });
        reporterRef.current = new ProgressReporter((pos, d) => void api.saveProgress(id, pos, d).catch(() => undefined));
        setPb(p);
        setItem(m);
        setTranscode(config.transcode_available);
        if (p.mode === "hls" && !config.transcode_available) {
          setError("transcode-unavailable");
          return;
        }
        // Until the new stream plays, the position is where it will start, not the old stream's clock.
        targetRef.current = start;
        setStream(initialStream(p, start));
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
  }, [id, api, needToken]);

  // Attach the stream to the video element: a file address directly, a playlist through hls.js where the
  // browser needs it (native HLS only where hls.js cannot run, as on iOS). An HLS session is asked for first
  // by the player itself, which learns where its clock starts; hls.js then finds it ready.
  useEffect(() => {
    const v = video.current;
    if (!v || !stream) return;
    let cancelled = false;
    const target = targetRef.current ?? stream.offset;
    setError(null);
    setClockStart(null);
    const begin = (local: number) => () => {
      if (local > 0) v.currentTime = local;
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
          if (e instanceof TokenRequired) needToken();
          setError(e instanceof TokenRequired ? "denied" : e instanceof ApiError ? errorFromStatus(e.status) : "failed");
          return;
        }
      }
      if (cancelled) return;
      startRef.current = start;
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
        const token = api.tokens.get();
        const h = new Hls({
          startPosition: local > 0 ? local : -1,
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
        v.addEventListener("loadedmetadata", begin(local), { once: true });
      }
    };
    void attach();
    return () => {
      cancelled = true;
      hls.current?.destroy();
      hls.current = null;
      // Seeking elsewhere, another audio track, another item, leaving: the server stops this one at once.
      release(stream);
    };
  }, [stream, api, needToken, release]);

  // The next episode's countdown, which can be cancelled or skipped.
  const nextId = pb?.next_episode?.id;
  useEffect(() => {
    if (countdown === null || nextId === undefined) return;
    if (countdown <= 0) {
      navigate(`/play/${nextId}?from=0`, true);
      return;
    }
    const t = setTimeout(() => setCountdown((c) => (c === null ? null : c - 1)), 1000);
    return () => clearTimeout(t);
  }, [countdown, nextId, navigate]);

  // The note about the download's edge goes after a while.
  useEffect(() => {
    if (!held) return;
    const t = setTimeout(() => setHeld(null), 6000);
    return () => clearTimeout(t);
  }, [held]);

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
    addEventListener("pointerdown", wake);
    return () => {
      clearTimeout(t);
      removeEventListener("pointermove", wake);
      removeEventListener("keydown", wake);
      removeEventListener("pointerdown", wake);
    };
  }, [playing, menu]);

  const seekTo = (target: number) => {
    const v = video.current;
    if (!v || !stream || !pb) return;
    const limit = playableNow();
    const inside = clampToPlayable(Math.max(0, duration > 0 ? Math.min(target, duration - 0.5) : target), limit);
    const clamped = inside.target;
    if (inside.held) {
      setHeld({ text: heldText(clamped), at: Date.now() });
      // Already at the edge: stay, rather than start the stream again where it is.
      if (clamped <= itemPos() + 0.5) {
        setPosition(itemPos());
        return;
      }
    }
    const end = v.seekable.length ? v.seekable.end(v.seekable.length - 1) : 0;
    const plan = seekPlan({ ...stream, offset: startRef.current }, clamped, end);
    if (plan.restart) {
      targetRef.current = clamped;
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
    const here = itemPos();
    reporterRef.current?.flush(here, duration);
    targetRef.current = here;
    setStream(hlsAt(pb, index, here));
  };

  const togglePlay = () => {
    const v = video.current;
    if (!v) return;
    if (v.paused) void v.play().catch(() => undefined);
    else v.pause();
  };

  const toggleMute = () => {
    const v = video.current;
    if (v) v.muted = !v.muted;
  };

  const changeVolume = (value: number) => {
    const v = video.current;
    if (!v) return;
    v.volume = Math.min(1, Math.max(0, value));
    v.muted = v.volume === 0;
  };

  const togglePip = () => {
    const v = video.current;
    if (!v) return;
    if (document.pictureInPictureElement) void document.exitPictureInPicture().catch(() => undefined);
    else void v.requestPictureInPicture?.().catch(() => undefined);
  };

  const toggleFullscreen = () => void (document.fullscreenElement ? document.exitFullscreen() : document.documentElement.requestFullscreen?.());

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const el = e.target as HTMLElement;
      const tag = el.tagName;
      // The seek bar keeps the player's own 10-second step (a range input would move by its step of 1 s);
      // other inputs keep their keys.
      const seekBar = el.getAttribute?.("aria-label") === "Seek";
      if ((tag === "INPUT" && !seekBar) || tag === "SELECT") return;
      if (e.key === " " || e.key === "k") {
        e.preventDefault();
        togglePlay();
      } else if ((e.key === "ArrowRight" || e.key === "ArrowLeft") && tag !== "BUTTON") {
        e.preventDefault();
        seekTo(itemPos() + (e.key === "ArrowRight" ? SEEK_STEP : -SEEK_STEP));
      } else if ((e.key === "ArrowUp" || e.key === "ArrowDown") && tag !== "BUTTON" && video.current) {
        e.preventDefault();
        changeVolume(video.current.volume + (e.key === "ArrowUp" ? 0.1 : -0.1));
      } else if (e.key === "f") toggleFullscreen();
      else if (e.key === "m") toggleMute();
      else if (e.key === "Escape" || e.key === "Backspace") {
        if (menu) setMenu(null);
        else history.back();
      }
    };
    addEventListener("keydown", onKey);
    return () => removeEventListener("keydown", onKey);
  });

  // Subtitle cues follow the stream's clock: a stream that starts into the film gets its cues shifted by
  // where it really starts.
  const shift = stream?.kind === "hls" ? clockStart : 0;
  const subSrc = pb?.subtitles_url && subtitle && shift !== null ? api.mediaUrl(subtitleUrl(pb.subtitles_url, subtitle, shift)) : null;
  useEffect(() => {
    const v = video.current;
    if (!v) return;
    for (const t of Array.from(v.textTracks)) t.mode = subSrc && t.label === "chosen" ? "showing" : "disabled";
  }, [subSrc]);

  // Cues sit over the picture; while the controls show, they are lifted above them.
  const liftCues = useCallback(() => {
    const v = video.current;
    const track = v && chosenTrack(v);
    if (!v || !track?.cues) return;
    const box = v.getBoundingClientRect();
    const bar = controls.current?.getBoundingClientRect();
    const covered = !idle && bar && box.height > 0 ? Math.max(0, box.bottom - bar.top) : 0;
    const line = covered > 0 ? Math.max(5, 100 - ((covered + 8) / box.height) * 100) : null;
    for (const c of Array.from(track.cues) as VTTCue[]) {
      if (line === null) {
        c.snapToLines = true;
        c.line = "auto";
      } else {
        c.snapToLines = false;
        c.line = line;
        c.lineAlign = "end";
      }
    }
  }, [idle]);
  // Again when a track's cues arrive (a new subtitle source) or the picture's shape changes.
  useEffect(() => {
    liftCues();
    addEventListener("resize", liftCues);
    return () => removeEventListener("resize", liftCues);
  }, [liftCues, subSrc, aspect]);

  const onTimeUpdate = () => {
    const v = video.current;
    // On its way to a target, the stream's own 0 is not the film's position.
    if (targetRef.current !== null && v && !v.seeking && v.currentTime > 0 && !v.paused) targetRef.current = null;
    const p = itemPos();
    setPosition(p);
    if (v && !v.paused) reporterRef.current?.tick(p, duration);
  };

  const onEnded = () => {
    reporterRef.current?.finish(duration || itemPos(), duration);
    setPlaying(false);
    if (pb?.next_episode) setCountdown(NEXT_COUNTDOWN_SECONDS);
  };

  const onVideoError = async () => {
    const v = video.current;
    if (!v?.error || !stream || stream.kind !== "direct") return;
    // A download's stream ends where its complete part does; the browser may give up there.
    if (estimate !== null && itemPos() >= estimate) {
      setError("download-pending");
      return;
    }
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
  const next = pb?.next_episode;
  const showIntro = offerSkipIntro(pb?.intro ?? null, position, duration, countdown !== null && !!next);
  const pipAvailable = typeof document !== "undefined" && document.pictureInPictureEnabled;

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
        style={`--aspect:${aspect}`}
        data-offset={stream?.offset ?? 0}
        data-audio={stream?.audioIndex ?? 0}
        data-start={clockStart ?? ""}
        onClick={togglePlay}
        onTimeUpdate={onTimeUpdate}
        onLoadedMetadata={() => {
          const v = video.current;
          if (v && v.videoWidth > 0 && v.videoHeight > 0) setAspect(v.videoWidth / v.videoHeight);
        }}
        onPlay={() => setPlaying(true)}
        onWaiting={() => setStarved(estimate !== null && itemPos() >= estimate)}
        onPlaying={() => {
          setStarved(false);
          if (!video.current?.ended) reporterRef.current?.reopen();
        }}
        onPause={() => {
          setPlaying(false);
          if (video.current && !video.current.ended && targetRef.current === null) reporterRef.current?.flush(itemPos(), duration);
        }}
        onVolumeChange={() => {
          const v = video.current;
          if (!v) return;
          setVolume(v.volume);
          setMuted(v.muted);
        }}
        onRateChange={() => setRate(video.current?.playbackRate ?? 1)}
        onEnded={onEnded}
        onError={onVideoError}
      >
        {subSrc && (
          <track
            key={subSrc}
            kind="subtitles"
            label="chosen"
            srclang={pb?.subtitle_tracks.find((t) => t.id === subtitle)?.lang || "und"}
            src={subSrc}
            default
            onLoad={liftCues}
          />
        )}
      </video>

      {error && (
        <p class="message error player-message" role="alert" data-testid="player-error">
          {ERROR_TEXT[error]}
        </p>
      )}

      {starved && !held && (
        <p class="message player-note" role="status" data-testid="player-starved">
          This is as far as the download has got: playing goes on once more of it arrives.
        </p>
      )}

      {held && (
        <p class="message player-note" role="status" data-testid="player-held">
          {held.text}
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

      <div class="controls" ref={controls}>
        <div
          class="seek"
          data-testid="seekbar"
          onPointerMove={(e) => setHover(seekFromPointer(e, e.currentTarget as HTMLElement))}
          onPointerLeave={() => setHover(null)}
        >
          {shownLimit !== null && duration > 0 && (
            <div class="seek-available" aria-hidden="true">
              <span data-testid="seek-available" style={{ width: `${Math.min(100, (shownLimit / duration) * 100)}%` }} />
            </div>
          )}
          {hover && duration > 0 && (
            <div class="scrub" style={{ left: `${hover.x}px` }} data-testid="scrub-preview">
              {transcode && (shownLimit === null || hover.t <= shownLimit) && <img src={api.mediaUrl(thumbUrl(id, hover.t))} alt="" data-testid="scrub-thumb" />}
              <span>{formatTime(hover.t)}</span>
            </div>
          )}
          <input
            type="range"
            aria-label="Seek"
            aria-valuetext={`${formatTime(position)} of ${formatTime(duration)}${shownLimit === null ? "" : `, ${formatTime(shownLimit)} downloaded`}`}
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
          <button class="step" aria-label="Back 10 seconds" onClick={() => seekTo(itemPos() - SEEK_STEP)}>
            −10
          </button>
          <button class="step" aria-label="Forward 10 seconds" onClick={() => seekTo(itemPos() + SEEK_STEP)}>
            +10
          </button>
          <div class="volume">
            <button aria-label={muted ? "Unmute" : "Mute"} aria-pressed={muted} onClick={toggleMute} data-testid="mute">
              <svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true">
                <path d="M4 9h4l5-4v14l-5-4H4z" fill="currentColor" />
                {muted || volume === 0 ? (
                  <path d="M16 9l5 6M21 9l-5 6" stroke="currentColor" stroke-width="2" />
                ) : (
                  <path d="M16 8.5a5 5 0 010 7M18.5 6a8.5 8.5 0 010 12" fill="none" stroke="currentColor" stroke-width="2" />
                )}
              </svg>
            </button>
            <input
              type="range"
              aria-label="Volume"
              min={0}
              max={1}
              step={0.05}
              value={muted ? 0 : volume}
              onInput={(e) => changeVolume(Number((e.target as HTMLInputElement).value))}
            />
          </div>
          <span class="time" data-testid="time">
            {formatTime(position)} / {formatTime(duration)}
          </span>
          <span class="spacer" />
          <div class="menu-wrap">
            <button class="rate" aria-label="Playback speed" aria-haspopup="menu" aria-expanded={menu === "speed"} onClick={() => setMenu(menu === "speed" ? null : "speed")}>
              {rate}×
            </button>
            {menu === "speed" && (
              <ul class="menu" role="menu" data-testid="speed-menu">
                {PLAYBACK_RATES.map((r) => (
                  <li key={r}>
                    <button
                      role="menuitemradio"
                      aria-checked={rate === r}
                      autoFocus={rate === r}
                      onClick={() => {
                        if (video.current) video.current.playbackRate = r;
                        setMenu(null);
                      }}
                    >
                      {r === 1 ? "Normal" : `${r}×`}
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </div>
          {pb && canSwitchAudio(pb) && (
            <div class="menu-wrap">
              <button aria-label="Audio" aria-haspopup="menu" aria-expanded={menu === "audio"} onClick={() => setMenu(menu === "audio" ? null : "audio")}>
                <svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true" class="icon">
                  <path d="M9 18V5l11-2v13M9 18a3 3 0 11-3-3 3 3 0 013 3zM20 16a3 3 0 11-3-3 3 3 0 013 3z" fill="none" stroke="currentColor" stroke-width="2" />
                </svg>
                <span class="label">Audio</span>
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
              <button aria-label="Subtitles" aria-haspopup="menu" aria-expanded={menu === "subs"} onClick={() => setMenu(menu === "subs" ? null : "subs")}>
                <span class="cc" aria-hidden="true">
                  CC
                </span>
                <span class="label">Subtitles</span>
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
          {pipAvailable && (
            <button class="pip" aria-label="Picture in picture" onClick={togglePip}>
              <svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true">
                <rect x="3" y="5" width="18" height="14" rx="2" fill="none" stroke="currentColor" stroke-width="2" />
                <rect x="12" y="11" width="7" height="6" fill="currentColor" />
              </svg>
            </button>
          )}
          <button aria-label="Full screen" onClick={toggleFullscreen}>
            <svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true">
              <path d="M4 9V4h5M15 4h5v5M20 15v5h-5M9 20H4v-5" fill="none" stroke="currentColor" stroke-width="2" />
            </svg>
          </button>
        </div>
      </div>
    </main>
  );
}
