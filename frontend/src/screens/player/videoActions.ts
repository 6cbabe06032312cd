// What the player's buttons and keys do to the video element (nothing while there is none).

export function togglePlay(v: HTMLVideoElement | null): void {
  if (!v) return;
  if (v.paused) void v.play().catch(() => undefined);
  else v.pause();
}

export function toggleMute(v: HTMLVideoElement | null): void {
  if (v) v.muted = !v.muted;
}

export function setVolume(v: HTMLVideoElement | null, value: number): void {
  if (!v) return;
  v.volume = Math.min(1, Math.max(0, value));
  v.muted = v.volume === 0;
}

export function togglePip(v: HTMLVideoElement | null): void {
  if (!v) return;
  if (document.pictureInPictureElement) void document.exitPictureInPicture().catch(() => undefined);
  else void v.requestPictureInPicture?.().catch(() => undefined);
}

export function toggleFullscreen(): void {
  void (document.fullscreenElement ? document.exitFullscreen() : document.documentElement.requestFullscreen?.());
}
