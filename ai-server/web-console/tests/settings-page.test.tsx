import { act, useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { initialView, type View } from "../src/frame/address";
import { DraftGuardProvider } from "../src/frame/DraftGuard";
import type { ShellContext } from "../src/frame/Shell";
import { makeTexts, TextsContext } from "../src/frame/texts";
import { SettingsPage } from "../src/settings/SettingsPage";
import { domRoot } from "./dom-root";
import { settingsContext } from "./settings-context";

beforeEach(() => vi.stubGlobal("fetch", () => Promise.reject(new TypeError("offline"))));
afterEach(() => vi.unstubAllGlobals());
const page = domRoot();

function Harness({ start, data }: { start: View; data: ShellContext["data"] }) {
  const [view, setView] = useState(start);
  return <SettingsPage context={settingsContext(data, { view, show: setView })} />;
}

async function render(tab: View["settingsTab"], data: ShellContext["data"] = {}) {
  await page.render(
    <TextsContext.Provider value={makeTexts("en")}>
      <DraftGuardProvider>
        <Harness start={{ ...initialView, page: "settings", settingsTab: tab }} data={data} />
      </DraftGuardProvider>
    </TextsContext.Provider>,
  );
}

const tabs = () => [...page.container.querySelectorAll<HTMLButtonElement>("[role=tab]")];
const selectedTab = () => tabs().find((tab) => tab.getAttribute("aria-selected") === "true")!;
const visiblePanels = () => [...page.container.querySelectorAll<HTMLElement>("[role=tabpanel]")].filter((panel) => !panel.hidden);
const press = (key: string) =>
  act(async () => {
    selectedTab().dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true }));
  });

describe("settings tab list", () => {
  it("keeps all five tabs mounted and shows only the selected one", async () => {
    await render("https");
    expect(tabs().map((tab) => tab.textContent)).toEqual(["General", "Server", "HTTPS", "Storage", "Security"]);
    expect(page.container.querySelectorAll("[role=tabpanel]")).toHaveLength(5);
    expect(visiblePanels().map((panel) => panel.id)).toEqual(["settings-panel-https"]);
    expect(selectedTab().tabIndex).toBe(0);
    expect(tabs().filter((tab) => tab.tabIndex === -1)).toHaveLength(4);
    await act(async () => tabs()[0].click());
    expect(visiblePanels().map((panel) => panel.id)).toEqual(["settings-panel-general"]);
  });

  it.each([
    ["general", "ArrowLeft", "Security"],
    ["security", "ArrowRight", "General"],
    ["server", "ArrowRight", "HTTPS"],
    ["storage", "Home", "General"],
    ["server", "End", "Security"],
  ] as const)("on %s, %s selects and focuses %s", async (start, key, expected) => {
    await render(start);
    await press(key);
    expect(selectedTab().textContent).toBe(expected);
    expect(document.activeElement).toBe(selectedTab());
  });

  it("ignores other keys", async () => {
    await render("server");
    await press("ArrowDown");
    expect(selectedTab().textContent).toBe("Server");
  });

  it("marks the security tab while administration has no password", async () => {
    await render("general", { security: { admin_password_enabled: false, require_client_keys: true } });
    expect(tabs()[4].querySelector(".tab-warning")?.getAttribute("aria-label")).toBe(makeTexts("en").t("securityWarning"));
  });
});
