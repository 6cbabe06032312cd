import { createContext } from "preact";
import { useCallback, useContext, useEffect, useRef, useState } from "preact/hooks";
import { Api, ApiError, isAbort } from "./api";
import type { Route } from "./router";
import type { ServerConfig } from "./types";

export interface AppContext {
  api: Api;
  config: ServerConfig | null;
  navigate: (path: string, replace?: boolean) => void;
  // Bumped when the token changes, so every screen loads again.
  epoch: number;
  route: Route;
}

export const Ctx = createContext<AppContext>(null as unknown as AppContext);
export const useApp = () => useContext(Ctx);

export interface Loaded<T> {
  data: T | undefined;
  error: Error | null;
  loading: boolean;
  reload: () => void;
}

type Loader<T> = (api: Api, signal: AbortSignal) => Promise<T>;

// Runs a load when its inputs change and cancels it when they change again or the screen goes. (A refusal
// by the access gate has opened the token prompt already: the API client does that.)
export function useLoad<T>(load: Loader<T>, deps: unknown[]): Loaded<T> {
  const { api, epoch } = useApp();
  const [state, setState] = useState<{ data?: T; error: Error | null; loading: boolean }>({ error: null, loading: true });
  const [again, setAgain] = useState(0);
  const loadRef = useRef(load);
  loadRef.current = load;
  useEffect(() => {
    const abort = new AbortController();
    setState((s) => ({ ...s, loading: true, error: null }));
    loadRef.current(api, abort.signal).then(
      (data) => !abort.signal.aborted && setState({ data, error: null, loading: false }),
      (error: Error) => {
        if (abort.signal.aborted || isAbort(error)) return;
        setState((s) => ({ data: s.data, error, loading: false }));
      },
    );
    return () => abort.abort();
    // The caller's dependency list stands for the loader (the lint rule checks it at each call).
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [...deps, api, epoch, again]);
  const reload = useCallback(() => setAgain((n) => n + 1), []);
  return { ...state, data: state.data, reload };
}

export interface Polled<T> extends Loaded<T> {
  // False once polling stopped on an error (a retry starts it again).
  polling: boolean;
}

// Asks again every `interval` ms while `active` holds. Network blips are ridden out; any other error
// stops the polling and is shown with a retry. Nothing keeps running once the screen goes.
export function usePoll<T>(load: Loader<T>, deps: unknown[], interval: number, active: (data: T) => boolean = () => true): Polled<T> {
  const { api, epoch } = useApp();
  const [state, setState] = useState<{ data?: T; error: Error | null; loading: boolean; polling: boolean }>({
    error: null,
    loading: true,
    polling: true,
  });
  const [again, setAgain] = useState(0);
  const loadRef = useRef(load);
  loadRef.current = load;
  const activeRef = useRef(active);
  activeRef.current = active;
  useEffect(() => {
    const abort = new AbortController();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const tick = () => {
      loadRef.current(api, abort.signal).then(
        (data) => {
          if (abort.signal.aborted) return;
          const more = activeRef.current(data);
          setState({ data, error: null, loading: false, polling: more });
          if (more) timer = setTimeout(tick, interval);
        },
        (error: Error) => {
          if (abort.signal.aborted || isAbort(error)) return;
          const blip = error instanceof ApiError && error.network;
          setState((s) => ({ data: s.data, error, loading: false, polling: blip }));
          if (blip) timer = setTimeout(tick, interval * 3);
        },
      );
    };
    setState((s) => ({ ...s, loading: true, error: null, polling: true }));
    tick();
    return () => {
      abort.abort();
      clearTimeout(timer);
    };
    // As in useLoad: the caller's list stands for the loader.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [...deps, api, epoch, again, interval]);
  const reload = useCallback(() => setAgain((n) => n + 1), []);
  return { ...state, data: state.data, reload };
}

// The words a screen shows for a failure: the server's reason, or what to do when it cannot be reached.
export function errorText(e: unknown): string {
  if (e instanceof ApiError) return e.detail;
  if (e instanceof Error) return e.message;
  return String(e);
}
