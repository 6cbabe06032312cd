// Decides when the player reports the viewing position: every 10 seconds of playing, and at once on
// pause, on the end of the video and when the player is left. Positions are in the item's own time, so a
// stream that started at an offset adds that offset back.
export const REPORT_INTERVAL_MS = 10_000;

export type Send = (position: number, duration: number) => void;

export class ProgressReporter {
  private lastSent = -Infinity;
  private lastPosition = -1;
  private finished = false;

  constructor(
    private readonly send: Send,
    private readonly now: () => number = () => Date.now(),
    private readonly intervalMs = REPORT_INTERVAL_MS,
  ) {}

  // Called on every time update while playing.
  tick(position: number, duration: number): void {
    if (this.now() - this.lastSent >= this.intervalMs) this.flush(position, duration);
  }

  // The end of the item: reported, and nothing after it is until playback starts again, so that whatever
  // follows (the next episode's countdown, a pause as the player unloads, leaving) cannot turn the finished
  // item back into a started one.
  finish(position: number, duration: number): void {
    this.finished = false;
    this.flush(position, duration);
    this.finished = true;
  }

  // Playing again after the end (a seek back, a replay).
  reopen(): void {
    this.finished = false;
  }

  // Pause, end or exit: report now unless this exact position was just reported.
  flush(position: number, duration: number): void {
    if (this.finished || !Number.isFinite(position)) return;
    const rounded = Math.round(position * 10) / 10;
    this.lastSent = this.now();
    if (rounded === this.lastPosition) return;
    this.lastPosition = rounded;
    this.send(rounded, Number.isFinite(duration) && duration > 0 ? duration : 0);
  }
}

// Where to start: the saved position, unless it is too close to the start or the end to be worth it.
export function resumePosition(saved: number, duration: number): number {
  if (!(saved > 5)) return 0;
  if (duration > 0 && saved > duration * 0.92) return 0;
  return saved;
}
