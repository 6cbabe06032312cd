// Client-side routes on the browser history; the server answers every unknown path with index.html.
export type Route =
  | { name: "home" }
  | { name: "welcome" }
  | { name: "movies" }
  | { name: "shows" }
  | { name: "show"; key: string }
  | { name: "item"; id: number }
  | { name: "play"; id: number }
  | { name: "settings"; section: SettingsSection; sub?: string }
  | { name: "notfound" };

export const SETTINGS_SECTIONS = ["sources", "torrents", "clouds", "account", "server"] as const;
export type SettingsSection = (typeof SETTINGS_SECTIONS)[number];

export function parseRoute(pathname: string): Route {
  const parts = pathname.split("/").filter(Boolean).map(decodeURIComponent);
  if (parts.length === 0) return { name: "home" };
  const [head, arg] = parts;
  const id = arg !== undefined && /^\d+$/.test(arg) ? Number(arg) : NaN;
  if (parts.length === 1 && (head === "welcome" || head === "movies" || head === "shows")) return { name: head };
  if (parts.length === 2 && head === "shows") return { name: "show", key: arg };
  if (parts.length === 2 && head === "item" && !Number.isNaN(id)) return { name: "item", id };
  if (parts.length === 2 && head === "play" && !Number.isNaN(id)) return { name: "play", id };
  if (head === "settings" && parts.length <= 3) {
    const section = (arg ?? "sources") as SettingsSection;
    if (!SETTINGS_SECTIONS.includes(section)) return { name: "notfound" };
    return parts.length === 3 ? { name: "settings", section, sub: parts[2] } : { name: "settings", section };
  }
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
    case "settings":
      return `/settings/${route.section}${route.sub ? `/${encodeURIComponent(route.sub)}` : ""}`;
    default:
      return `/${route.name}`;
  }
}
