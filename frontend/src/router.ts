// Client-side routes on the browser history; the server answers every unknown path with index.html.
export type Route =
  | { name: "home" }
  | { name: "welcome" }
  | { name: "movies" }
  | { name: "shows" }
  | { name: "show"; key: string }
  | { name: "item"; id: number }
  | { name: "play"; id: number }
  | { name: "notfound" };

export function parseRoute(pathname: string): Route {
  const parts = pathname.split("/").filter(Boolean).map(decodeURIComponent);
  if (parts.length === 0) return { name: "home" };
  const [head, arg] = parts;
  const id = arg !== undefined && /^\d+$/.test(arg) ? Number(arg) : NaN;
  if (parts.length === 1 && (head === "welcome" || head === "movies" || head === "shows")) return { name: head };
  if (parts.length === 2 && head === "shows") return { name: "show", key: arg };
  if (parts.length === 2 && head === "item" && !Number.isNaN(id)) return { name: "item", id };
  if (parts.length === 2 && head === "play" && !Number.isNaN(id)) return { name: "play", id };
  return { name: "notfound" };
}

export function routePath(route: Route): string {
  switch (route.name) {
    case "home":
    case "notfound":
      return "/";
    case "show":
      return `/shows/${encodeURIComponent(route.key)}`;
    case "item":
    case "play":
      return `/${route.name}/${route.id}`;
    default:
      return `/${route.name}`;
  }
}
