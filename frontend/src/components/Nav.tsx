import { useApp } from "../context";
import { Search } from "./Search";

export function Nav() {
  const { route } = useApp();
  const current = (name: string) => (route.name === name || (name === "shows" && route.name === "show") ? "page" : undefined);
  return (
    <header class="nav">
      <a class="brand" href="/">
        VidLoom
      </a>
      <nav>
        <a href="/" aria-current={current("home")}>
          Home
        </a>
        <a href="/movies" aria-current={current("movies")}>
          Movies
        </a>
        <a href="/shows" aria-current={current("shows")}>
          Shows
        </a>
        <a href="/settings/sources" aria-current={current("settings")}>
          Settings
        </a>
      </nav>
      <Search />
    </header>
  );
}
