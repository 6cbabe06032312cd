import { useCallback, useRef, useState } from "preact/hooks";
import { useApp } from "../context";
import { clampToPlayable, errorFromStatus, hlsAt, initialStream, offerSkipIntro, playableEnd, seekPlan, type PlayError, type StreamChoice } from "../playerState";
import type { Media, Playback } from "../types";
import { subtitleUrl } from "../urls";
import { ControlButtons } from "./player/ControlButtons";
import { NextUp } from "./player/NextUp";
import { PlayerLoadFailed, PlayerNotes, TitleBar } from "./player/PlayerParts";
import { SeekBar } from "./player/SeekBar";
import { type PlayerMenu, SUBTITLES_OFF } from "./player/TrackMenus";
import { useDownloadEdge } from "./player/useDownloadEdge";
import { useHeldNote } from "./player/useHeldNote";
import { useHlsAttachment } from "./player/useHlsAttachment";
import { useIdle } from "./player/useIdle";
import { type LoadedPlayback, usePlaybackLoad } from "./player/usePlaybackLoad";
import { useNextEpisodeCountdown } from "./player/useNextEpisodeCountdown";
import { usePlayerKeys } from "./player/usePlayerKeys";
import { usePlayhead } from "./player/usePlayhead";
import { useProgressReporting } from "./player/useProgressReporting";
import { useSubtitleCues } from "./player/useSubtitleCues";
import { useVideoProperties } from "./player/useVideoProperties";
import { setVolume, toggleFullscreen, toggleMute, togglePlay } from "./player/videoActions";

// The player: a layout over the hooks beside it, which load what to play, attach the stream, report the
// position, follow a download's edge, count down to the next episode and fade the controls.
export function Player({ id }: { id: number }) {
  const { api, navigate } = useApp();
  const video = useRef<HTMLVideoElement>(null);
  const controls = useRef<HTMLDivElement>(null);
  const [pb, setPb] = useState<Playback | null>(null);
  const [item, setItem] = useState<Media | null>(null);
  const [stream, setStream] = useState<StreamChoice | null>(null);
  const [position, setPosition] = useState(0);
  const [playing, setPlaying] = useState(false);
  const [error, setError] = useState<PlayError | null>(null);
  const [subtitle, setSubtitle] = useState(SUBTITLES_OFF);
  const [menu, setMenu] = useState<PlayerMenu>(null);
  const [transcode, setTranscode] = useState(true);
  const [held, hold] = useHeldNote();
  const shown = useVideoProperties(video);

  const playhead = usePlayhead(video);
  const duration = pb?.duration && pb.duration > 0 ? pb.duration : video.current && Number.isFinite(video.current.duration) ? video.current.duration : 0;
  const edge = useDownloadEdge(id, !!item?.downloading, duration, video, stream, playhead);
  // The same edge that seeks are held at, so the strip and the words agree.
  const playableNow = () => playableEnd(edge.estimate, playhead.position());
  // Before the loading below: on a change of item it reports for the item being left first.
  const progress = useProgressReporting(api, id, playhead, duration);
  const playNext = useCallback((next: number) => navigate(`/play/${next}?from=0`, true), [navigate]);
  const countdown = useNextEpisodeCountdown(pb?.next_episode?.id, playNext);

  const loadError = usePlaybackLoad(
    api,
    id,
    () => {
      progress.end();
      countdown.cancel();
    },
    ({ pb: p, item: m, transcode: canTranscode, resume }: LoadedPlayback) => {
      if (resume.held) hold(resume.target);
      progress.begin();
      setPb(p);
      setItem(m);
      setTranscode(canTranscode);
      if (p.mode === "hls" && !canTranscode) {
        setError("transcode-unavailable");
        return;
      }
      // Until the new stream plays, the position is where it will start, not the old stream's clock.
      playhead.target = resume.target;
      setStream(initialStream(p, resume.target));
    },
  );
  const clockStart = useHlsAttachment(api, video, stream, playhead, setError);
  const idle = useIdle(playing && !menu);

  const seekTo = (target: number) => {
    const v = video.current;
    if (!v || !stream || !pb) return;
    const inside = clampToPlayable(Math.max(0, duration > 0 ? Math.min(target, duration - 0.5) : target), playableNow());
    const clamped = inside.target;
    if (inside.held) {
      hold(clamped);
      // Already at the edge: stay, rather than start the stream again where it is.
      if (clamped <= playhead.position() + 0.5) {
        setPosition(playhead.position());
        return;
      }
    }
    const end = v.seekable.length ? v.seekable.end(v.seekable.length - 1) : 0;
    const plan = seekPlan({ ...stream, offset: playhead.start }, clamped, end);
    if (plan.restart) {
      playhead.target = clamped;
      setStream(hlsAt(pb, stream.audioIndex, clamped));
    } else {
      v.currentTime = plan.local;
    }
    setPosition(clamped);
    countdown.cancel();
  };

  const switchAudio = (index: number) => {
    if (!pb || !stream) return;
    setMenu(null);
    if (index === stream.audioIndex) return;
    const here = playhead.position();
    progress.reporter.current?.flush(here, duration);
    playhead.target = here;
    setStream(hlsAt(pb, index, here));
  };

  usePlayerKeys(video, {
    togglePlay: () => togglePlay(video.current),
    seekBy: (seconds) => seekTo(playhead.position() + seconds),
    volumeBy: (step) => setVolume(video.current, (video.current?.volume ?? 0) + step),
    toggleFullscreen,
    toggleMute: () => toggleMute(video.current),
    back: () => (menu ? setMenu(null) : history.back()),
  });

  // Subtitle cues follow the stream's clock: a stream that starts into the film gets its cues shifted by
  // where it really starts.
  const shift = stream?.kind === "hls" ? clockStart : 0;
  const subSrc = pb?.subtitles_url && subtitle && shift !== null ? api.mediaUrl(subtitleUrl(pb.subtitles_url, subtitle, shift)) : null;
  const liftCues = useSubtitleCues(video, controls, subSrc, idle, shown.aspect);

  const onTimeUpdate = () => {
    const v = video.current;
    // On its way to a target, the stream's own 0 is not the film's position.
    if (playhead.target !== null && v && !v.seeking && v.currentTime > 0 && !v.paused) playhead.target = null;
    const p = playhead.position();
    setPosition(p);
    if (v && !v.paused) progress.reporter.current?.tick(p, duration);
  };

  const onEnded = () => {
    progress.reporter.current?.finish(duration || playhead.position(), duration);
    setPlaying(false);
    if (pb?.next_episode) countdown.start();
  };

  const onVideoError = async () => {
    const v = video.current;
    if (!v?.error || !stream || stream.kind !== "direct") return;
    // A download's stream ends where its complete part does; the browser may give up there.
    if (edge.estimate !== null && playhead.position() >= edge.estimate) {
      setError("download-pending");
      return;
    }
    // The client asks for the token itself when the gate refused the address.
    setError(errorFromStatus(await api.probeStatus(stream.url)));
  };

  const next = pb?.next_episode;
  const showIntro = offerSkipIntro(pb?.intro ?? null, position, duration, countdown.seconds !== null && !!next);

  if (loadError) return <PlayerLoadFailed reason={loadError} />;

  return (
    <main class={`player${idle ? " idle" : ""}`} data-testid="player" data-mode={stream?.kind ?? ""}>
      <video
        ref={video}
        playsInline
        crossOrigin="anonymous"
        style={`--aspect:${shown.aspect}`}
        data-offset={stream?.offset ?? 0}
        data-audio={stream?.audioIndex ?? 0}
        data-start={clockStart ?? ""}
        onClick={() => togglePlay(video.current)}
        onTimeUpdate={onTimeUpdate}
        {...shown.listeners}
        onPlay={() => setPlaying(true)}
        onWaiting={() => edge.setStarved(edge.estimate !== null && playhead.position() >= edge.estimate)}
        onPlaying={() => {
          edge.setStarved(false);
          if (!video.current?.ended) progress.reporter.current?.reopen();
        }}
        onPause={() => {
          setPlaying(false);
          if (video.current && !video.current.ended && playhead.target === null) progress.reporter.current?.flush(playhead.position(), duration);
        }}
        onEnded={onEnded}
        onError={onVideoError}
      >
        {subSrc && <track key={subSrc} kind="subtitles" label="chosen" srclang={pb?.subtitle_tracks.find((t) => t.id === subtitle)?.lang || "und"} src={subSrc} default onLoad={liftCues} />}
      </video>

      <PlayerNotes error={error} starved={edge.starved} held={held} />
      <TitleBar item={item} />

      {showIntro && pb?.intro && (
        <button class="skip-intro" autoFocus onClick={() => seekTo(pb.intro!.end)}>
          Skip intro
        </button>
      )}

      {countdown.seconds !== null && next && <NextUp next={next} seconds={countdown.seconds} onPlay={() => playNext(next.id)} onCancel={countdown.cancel} />}

      <div class="controls" ref={controls}>
        <SeekBar id={id} position={position} duration={duration} limit={playableNow()} thumbnails={transcode} onScrub={setPosition} onSeek={seekTo} />
        <ControlButtons
          video={video}
          pb={pb}
          playing={playing}
          shown={shown}
          position={position}
          duration={duration}
          menu={menu}
          setMenu={setMenu}
          audioIndex={stream?.audioIndex}
          onAudio={switchAudio}
          subtitle={subtitle}
          onSubtitle={setSubtitle}
          onStep={(seconds) => seekTo(playhead.position() + seconds)}
        />
      </div>
    </main>
  );
}
