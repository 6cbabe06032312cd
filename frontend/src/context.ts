import { createContext } from "preact";
import { useContext, useEffect, useState } from "preact/hooks";
import { Api, TokenRequired } from "./api";
import type { Route } from "./router";
import type { ServerConfig } from "./types";

export interface AppContext {
  api: Api;
  config: ServerConfig | null;
  navigate: (path: string, replace?: boolean) => void;
  needToken: () => void;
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

// Runs a load when its inputs change; a 401 opens the token prompt instead of showing an error.
export function useLoad<T>(load: (api: Api) => Promise<T>, deps: unknown[]): Loaded<T> {
  const { api, needToken, epoch } = useApp();
  const [state, setState] = useState<{ data?: T; error: Error | null; loading: boolean }>({ error: null, loading: true });
  const [again, setAgain] = useState(0);
  useEffect(() => {
    let live = true;
    setState((s) => ({ ...s, loading: true, error: null }));
    load(api).then(
      (data) => live && setState({ data, error: null, loading: false }),
      (error: Error) => {
        if (!live) return;
        if (error instanceof TokenRequired) needToken();
        setState({ error, loading: false });
      },
    );
    return () => {
      live = false;
    };
  }, [...deps, epoch, again]);
  return { ...state, data: state.data, reload: () => setAgain((n) => n + 1) };
}
