import { useCallback, useEffect, useMemo, useState } from "preact/hooks";
import { Api, localTokenStore } from "./api";
import { Ctx, type AppContext } from "./context";
import { parseRoute } from "./router";
import type { ServerConfig } from "./types";
import { TokenPrompt } from "./components/TokenPrompt";
import { Nav } from "./components/Nav";
import { Home } from "./screens/Home";
import { Welcome } from "./screens/Welcome";
import { Movies } from "./screens/Movies";
import { Shows, ShowEpisodes } from "./screens/Shows";
import { Details } from "./screens/Details";
import { Player } from "./screens/Player";
import { Settings } from "./screens/settings/Settings";
import { installSpatialNavigation } from "./spatial";
import { useScreenFocus } from "./focus";

export function App() {
  const [askToken, setAskToken] = useState(false);
  // The client opens the token prompt itself whenever the access gate refuses a request.
  const api = useMemo(() => new Api(localTokenStore(), undefined, () => setAskToken(true)), []);
  const [path, setPath] = useState(location.pathname);
  const [config, setConfig] = useState<ServerConfig | null>(null);
  const [epoch, setEpoch] = useState(0);

  useEffect(() => {
    const onPop = () => setPath(location.pathname);
    addEventListener("popstate", onPop);
    return () => removeEventListener("popstate", onPop);
  }, []);

  const navigate = useCallback((to: string, replace = false) => {
    if (replace) history.replaceState(null, "", to);
    else history.pushState(null, "", to);
    setPath(location.pathname);
    scrollTo(0, 0);
  }, []);

  useScreenFocus(path);

  // The player has its own arrow keys (seeking); everywhere else the arrows move the focus.
  useEffect(() => installSpatialNavigation(() => !location.pathname.startsWith("/play/")), []);

  useEffect(() => {
    const abort = new AbortController();
    api.config(abort.signal).then(setConfig, () => undefined);
    return () => abort.abort();
  }, [api, epoch]);

  // Links inside the app change the route without a page load.
  useEffect(() => {
    const onClick = (e: MouseEvent) => {
      if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.ctrlKey || e.shiftKey || e.altKey) return;
      const a = (e.target as Element).closest?.("a[href]") as HTMLAnchorElement | null;
      if (!a || a.target || a.origin !== location.origin || a.pathname.startsWith("/api/")) return;
      e.preventDefault();
      navigate(a.pathname + a.search);
    };
    document.addEventListener("click", onClick);
    return () => document.removeEventListener("click", onClick);
  }, [navigate]);

  const route = parseRoute(path);
  const ctx: AppContext = { api, config, navigate, epoch, route };

  const saveToken = (token: string) => {
    api.tokens.set(token);
    setAskToken(false);
    setEpoch((n) => n + 1);
  };

  let screen;
  switch (route.name) {
    case "home":
      screen = <Home />;
      break;
    case "welcome":
      screen = <Welcome />;
      break;
    case "movies":
      screen = <Movies />;
      break;
    case "shows":
      screen = <Shows />;
      break;
    case "show":
      screen = <ShowEpisodes showKey={route.key} />;
      break;
    case "item":
      screen = <Details id={route.id} />;
      break;
    case "play":
      screen = <Player key={`${route.id}-${epoch}`} id={route.id} />;
      break;
    case "settings":
      screen = <Settings section={route.section} sub={route.sub} />;
      break;
    default:
      screen = (
        <main class="page">
          <p class="message">This page does not exist.</p>
        </main>
      );
  }

  return (
    <Ctx.Provider value={ctx}>
      {route.name !== "play" && route.name !== "welcome" && <Nav />}
      {screen}
      {askToken && <TokenPrompt hadToken={!!api.tokens.get()} onSave={saveToken} />}
    </Ctx.Provider>
  );
}
