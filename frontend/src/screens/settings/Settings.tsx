import { useApp } from "../../context";
import type { SettingsSection } from "../../router";
import { SourcesSettings } from "./Sources";
import { ServerSettings } from "./Server";
import { AccountSettings } from "./Account";
import { TorrentsSettings } from "./Torrents";
import { CloudsSettings } from "./Clouds";

const SECTIONS: { id: SettingsSection; label: string }[] = [
  { id: "sources", label: "Sources" },
  { id: "torrents", label: "Torrents" },
  { id: "clouds", label: "Cloud drives" },
  { id: "account", label: "Account" },
  { id: "server", label: "Server" },
];

// The settings area: one address per section, so back, reload and links land on the same screen.
export function Settings({ section, sub }: { section: SettingsSection; sub?: string }) {
  const { route } = useApp();
  let body;
  switch (section) {
    case "sources":
      body = <SourcesSettings sub={sub} />;
      break;
    case "torrents":
      body = <TorrentsSettings />;
      break;
    case "clouds":
      body = <CloudsSettings />;
      break;
    case "account":
      body = <AccountSettings />;
      break;
    case "server":
      body = <ServerSettings />;
      break;
  }
  return (
    <main class="page settings">
      <h1>Settings</h1>
      <div class="settings-layout">
        <nav class="settings-nav" aria-label="Settings sections">
          {SECTIONS.map((s) => (
            <a key={s.id} href={`/settings/${s.id}`} aria-current={route.name === "settings" && route.section === s.id ? "page" : undefined}>
              {s.label}
            </a>
          ))}
        </nav>
        <section class="settings-body">{body}</section>
      </div>
    </main>
  );
}
