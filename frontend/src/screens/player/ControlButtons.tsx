import type { RefObject } from "preact";
import { canSwitchAudio } from "../../playerState";
import type { Playback } from "../../types";
import { formatTime } from "../../urls";
import { AudioMenu, type PlayerMenu, SpeedMenu, SubtitleMenu } from "./TrackMenus";
import { setVolume, toggleFullscreen, toggleMute, togglePip, togglePlay } from "./videoActions";
import { SEEK_STEP } from "./usePlayerKeys";

interface ControlButtonsProps {
  video: RefObject<HTMLVideoElement>;
  pb: Playback | null;
  playing: boolean;
  // What the video element says of its sound and speed.
  shown: { volume: number; muted: boolean; rate: number };
  position: number;
  duration: number;
  menu: PlayerMenu;
  setMenu: (menu: PlayerMenu) => void;
  audioIndex: number | undefined;
  onAudio: (index: number) => void;
  subtitle: string;
  onSubtitle: (id: string) => void;
  // Seconds forward (negative: back).
  onStep: (seconds: number) => void;
}

// The row under the seek bar: play, steps, volume, time, speed, audio and subtitle menus, picture in
// picture and full screen.
export function ControlButtons(props: ControlButtonsProps) {
  const { video, pb, playing, menu, setMenu } = props;
  const { volume, muted, rate } = props.shown;
  const toggle = (which: PlayerMenu) => () => setMenu(menu === which ? null : which);
  const pipAvailable = typeof document !== "undefined" && document.pictureInPictureEnabled;
  return (
    <div class="buttons">
      <button onClick={() => togglePlay(video.current)} aria-label={playing ? "Pause" : "Play"} data-testid="play-pause" data-autofocus>
        {playing ? "❚❚" : "▶"}
      </button>
      <button class="step" aria-label="Back 10 seconds" onClick={() => props.onStep(-SEEK_STEP)}>
        −10
      </button>
      <button class="step" aria-label="Forward 10 seconds" onClick={() => props.onStep(SEEK_STEP)}>
        +10
      </button>
      <div class="volume">
        <button aria-label={muted ? "Unmute" : "Mute"} aria-pressed={muted} onClick={() => toggleMute(video.current)} data-testid="mute">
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
          onInput={(e) => setVolume(video.current, Number((e.target as HTMLInputElement).value))}
        />
      </div>
      <span class="time" data-testid="time">
        {formatTime(props.position)} / {formatTime(props.duration)}
      </span>
      <span class="spacer" />
      <SpeedMenu
        open={menu === "speed"}
        onToggle={toggle("speed")}
        rate={rate}
        onRate={(r) => {
          if (video.current) video.current.playbackRate = r;
          setMenu(null);
        }}
      />
      {pb && canSwitchAudio(pb) && <AudioMenu open={menu === "audio"} onToggle={toggle("audio")} tracks={pb.audio_tracks} current={props.audioIndex} onPick={props.onAudio} />}
      {pb && pb.subtitle_tracks.length > 0 && (
        <SubtitleMenu
          open={menu === "subs"}
          onToggle={toggle("subs")}
          tracks={pb.subtitle_tracks}
          current={props.subtitle}
          onPick={(id) => {
            props.onSubtitle(id);
            setMenu(null);
          }}
        />
      )}
      {pipAvailable && (
        <button class="pip" aria-label="Picture in picture" onClick={() => togglePip(video.current)}>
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
  );
}
