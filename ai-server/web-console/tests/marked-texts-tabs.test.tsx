// The storage and security tabs and the updates page show only dictionary
// texts, fixture values and the few fixed texts.
import { act, type ReactNode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { initialView } from "../src/frame/address";
import { DraftGuardProvider } from "../src/frame/DraftGuard";
import type { ShellContext } from "../src/frame/Shell";
import { TextsContext, type Texts } from "../src/frame/texts";
import { domRoot } from "./dom-root";
import { settingsContext } from "./settings-context";
import type { ServerSettingsModel } from "../src/settings/server/useServerSettings";
import { SecurityTab } from "../src/settings/security/SecurityTab";
import { StorageTab } from "../src/settings/storage/StorageTab";
import { UpdatesPage } from "../src/updates/UpdatesPage";
import { dateText, dateTimeText } from "../src/frame/dates";

const marked: Texts = { language: "en", t: (key) => `[ui.${key}]`, full: (key) => `[${key}]`, number: (value) => String(value),
  counted: (key, count) => `[ui.${key}.other:${count}]` };
const fixedTexts = ["—", "→", "·", "⚠", " GiB", " MiB", "/"];

afterEach(() => vi.unstubAllGlobals());
const page = domRoot();

async function unmarkedText(node: ReactNode, values: string[]): Promise<string[]> {
  await page.render(<TextsContext.Provider value={marked}><DraftGuardProvider>{node}</DraftGuardProvider></TextsContext.Provider>);
  await act(async () => { for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0)); });
  const pieces: string[] = [];
  const walker = document.createTreeWalker(page.container, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) pieces.push(n.textContent ?? "");
  for (const element of page.container.querySelectorAll("*"))
    for (const name of ["placeholder", "aria-label", "title", "alt"]) {
      const value = element.getAttribute(name);
      if (value) pieces.push(value);
    }
  await page.unmount();
  const allowed = [...values, ...fixedTexts].sort((a, b) => b.length - a.length);
  return pieces
    .map((piece) => {
      let rest = piece.replace(/\[[A-Za-z0-9_.]+\]/g, "");
      for (const value of allowed) rest = rest.split(value).join("");
      return rest.replace(/[\s:,()]/g, "");
    })
    .filter(Boolean);
}

const context = (data: ShellContext["data"], updatesTab: "active" | "history" = "active"): ShellContext =>
  settingsContext(data, { view: { ...initialView, page: "settings", updatesTab } });
const server = { applySavedElsewhere: () => {} } as unknown as ServerSettingsModel;
const date = (seconds: number, time: boolean) => (time ? dateTimeText : dateText)(seconds, "en")!;

describe("tabs show only dictionary texts", () => {
  it("storage, with a running move and retained components", async () => {
    vi.stubGlobal("fetch", () => Promise.reject(new TypeError("offline")));
    const data = {
      componentStorage: { revision: 1, root: "/srv/models", locations: [{ id: "m1", name: "Model One", directory: "/old/m1" }], recovery_pending: true },
      operations: { data: [{ id: "op", kind: "storage", status: "running", phase: "verifying", bytes: 0, total: 0, error: "STORAGE_SPACE_EXHAUSTED", result: { cleanup_pending: true } }] },
    };
    const values = ["Model One", "/old/m1", "0", "STORAGE_SPACE_EXHAUSTED"];
    expect(await unmarkedText(<StorageTab context={context(data)} selected server={server} />, values)).toEqual([]);
  });

  it("security, protected, with keys", async () => {
    vi.stubGlobal("fetch", () => Promise.reject(new TypeError("offline")));
    const data = {
      security: { revision: 1, admin_password_enabled: true, admin_username: "admin", require_client_keys: false },
      settings: { revision: 2, require_client_keys: false },
      clients: { data: [{ id: "k1", name: "App", scopes: ["inference", "admin"], created_at: 1797400000, revoked: false }] },
    };
    const values = ["admin", "App", "1", "0", date(1797400000, false)];
    expect(await unmarkedText(<SecurityTab context={context(data)} selected server={server} />, values)).toEqual([]);
  });

  it("updates, both tabs", async () => {
    const replies: Record<string, unknown> = {
      "/api/v1/updates": { platform: "linux", pending: { operation: "op1", transaction: "t1" }, transaction: { id: "t1", version: "1.2.0", phase: "downloading", bytes: 5, total: 10, error: "UPDATE_DOWNLOAD_FAILED" } },
      "/api/v1/releases": { data: [{ version: "1.2.0", notes: "Notes here", size: 1048576 }], installed_version: "1.1.0", can_apply: true },
      "/api/v1/settings": { revision: 1, update_prereleases: false, update_drain_timeout_seconds: 600, update_health_timeout_seconds: 120 },
    };
    vi.stubGlobal("fetch", async (url: string) => new Response(JSON.stringify(replies[url] ?? {}), { status: 200 }));
    const operations = { data: [{ id: "h1", kind: "update", status: "failed", target: "1.0.9", created_at: 1797300000, result: { outcome: "recovered", cause: "UPDATE_ROLLED_BACK", previous_version: "1.0.8" } }] };
    const values = ["1.2.0", "1.1.0", "1.0.9", "1.0.8", "Notes here", "1.0", "UPDATE_DOWNLOAD_FAILED", "UPDATE_ROLLED_BACK", date(1797300000, true)];
    for (const tab of ["active", "history"] as const)
      expect(await unmarkedText(<UpdatesPage context={context({ operations, status: { version: "1.1.0" } }, tab)} />, values)).toEqual([]);
  });
});
