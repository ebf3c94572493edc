// The console's pages and tabs, read from and written to the address.

export const pages = ["overview", "models", "queue", "settings", "updates", "about"] as const;
export type Page = (typeof pages)[number];
export const settingsTabs = ["general", "server", "https", "storage", "security"] as const;
export type SettingsTab = (typeof settingsTabs)[number];

export interface View {
  page: Page;
  settingsTab: SettingsTab;
  modelsTab: "mine" | "catalog";
  queueTab: "active" | "history";
  updatesTab: "active" | "history";
  aboutTab: "presentation" | "licenses";
}

export const initialView: View = {
  page: "overview",
  settingsTab: "general",
  modelsTab: "mine",
  queueTab: "active",
  updatesTab: "active",
  aboutTab: "presentation",
};

export function readAddress(pathname: string, hash: string): View {
  const path = pathname === "/" && hash.startsWith("#/") ? hash.slice(1) : pathname;
  const [first = "", second = ""] = path.replace(/^\//, "").split("/");
  const page: Page = first === "security" ? "settings" : (pages as readonly string[]).includes(first) ? (first as Page) : "overview";
  return {
    page,
    settingsTab:
      first === "security" ? "security" : (settingsTabs as readonly string[]).includes(second) ? (second as SettingsTab) : "general",
    aboutTab: second === "licenses" ? "licenses" : "presentation",
    queueTab: page === "queue" && second === "history" ? "history" : "active",
    updatesTab: page === "updates" && second === "history" ? "history" : "active",
    modelsTab: second === "catalog" ? "catalog" : "mine",
  };
}

export function addressOf(view: View): string {
  switch (view.page) {
    case "settings":
      return "/settings/" + view.settingsTab;
    case "models":
      return "/models/" + view.modelsTab;
    case "about":
      return view.aboutTab === "licenses" ? "/about/licenses" : "/about";
    case "queue":
      return view.queueTab === "history" ? "/queue/history" : "/queue";
    case "updates":
      return view.updatesTab === "history" ? "/updates/history" : "/updates";
    default:
      return "/" + view.page;
  }
}

/** What a sidebar item shows: the page with its tab reset (updates keeps its tab). */
export function sidebarView(current: View, page: Page): View {
  return {
    ...current,
    page,
    settingsTab: page === "settings" ? "general" : current.settingsTab,
    modelsTab: page === "models" ? "mine" : current.modelsTab,
    aboutTab: page === "about" ? "presentation" : current.aboutTab,
    queueTab: page === "queue" ? "active" : current.queueTab,
  };
}

/** The settings tab the keyboard moves to, wrapping around. */
export function settingsTabAfterKey(tab: SettingsTab, key: string): SettingsTab | null {
  const index = settingsTabs.indexOf(tab);
  const last = settingsTabs.length - 1;
  switch (key) {
    case "ArrowRight":
      return settingsTabs[index === last ? 0 : index + 1];
    case "ArrowLeft":
      return settingsTabs[index === 0 ? last : index - 1];
    case "Home":
      return settingsTabs[0];
    case "End":
      return settingsTabs[last];
    default:
      return null;
  }
}
