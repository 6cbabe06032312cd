import type { RefObject } from "preact";
import { useState } from "preact/hooks";

// What the video element says of itself that the player shows: its volume, whether it is muted, its speed
// and the picture's shape. Spread `listeners` onto the element.
export function useVideoProperties(video: RefObject<HTMLVideoElement>) {
  const [volume, setVolume] = useState(1);
  const [muted, setMuted] = useState(false);
  const [rate, setRate] = useState(1);
  const [aspect, setAspect] = useState(16 / 9);
  const listeners = {
    onLoadedMetadata: () => {
      const v = video.current;
      if (v && v.videoWidth > 0 && v.videoHeight > 0) setAspect(v.videoWidth / v.videoHeight);
    },
    onVolumeChange: () => {
      const v = video.current;
      if (!v) return;
      setVolume(v.volume);
      setMuted(v.muted);
    },
    onRateChange: () => setRate(video.current?.playbackRate ?? 1),
  };
  return { volume, muted, rate, aspect, listeners };
}
