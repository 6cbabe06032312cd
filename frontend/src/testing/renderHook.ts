// Runs a hook inside a real (jsdom) render, for tests of hooks: `result.current` is what the hook answered
// at the last render. Used only by tests; files using it start with `// @vitest-environment jsdom`.
import { h, render } from "preact";
import { act } from "preact/test-utils";
import { vi } from "vitest";

export function renderHook<P, R>(hook: (props: P) => R, props: NoInfer<P>) {
  const result = { current: undefined as R };
  function Probe({ input }: { input: P }) {
    result.current = hook(input);
    return null;
  }
  const root = document.createElement("div");
  const show = (input: P) => act(() => render(h(Probe, { input }), root));
  show(props);
  return {
    result,
    rerender: show,
    unmount: () => act(() => render(null, root)),
  };
}

// Lets `ms` of fake time pass in small steps, rendering after each as a browser would, so that a timer
// set by an effect after a render is there for the next step.
export function passTime(ms: number, step = 100): void {
  for (let left = ms; left > 0; left -= step) act(() => void vi.advanceTimersByTime(Math.min(step, left)));
}
