// Every visible text of a screen comes from the dictionaries: rendered with
// texts that only name their keys, nothing else may show but fixture values
// and the few fixed texts.
import { act, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { initialView, type View } from "../src/frame/address";
import type { ShellContext } from "../src/frame/Shell";
import { SignIn } from "../src/frame/SignIn";
import { TextsContext, type Texts } from "../src/frame/texts";
import { GeneralSettings } from "../src/settings/general/GeneralSettings";
import { OverviewScreen } from "../src/screens/Overview";
import { QueueScreen } from "../src/screens/Queue";
import { timeText } from "../src/screens/queue";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const marked: Texts = {
  language: "en",
  t: (key) => `[ui.${key}]`,
  full: (key) => `[${key}]`,
  number: (value) => String(value),
};

const fixedTexts = ["Tavrin AI Server", "TAVRIN AI SERVER", "tokens/s", "—", "→", "·", "99+", "⚠", " s"];

let container: HTMLDivElement;
beforeEach(() => {
  container = document.createElement("div");
  document.body.append(container);
  vi.stubGlobal("fetch", () => Promise.reject(new TypeError("offline")));
});
afterEach(() => {
  container.remove();
  vi.unstubAllGlobals();
});

async function unmarkedText(node: ReactNode, values: string[]): Promise<string[]> {
  const root = createRoot(container);
  await act(async () => root.render(<TextsContext.Provider value={marked}>{node}</TextsContext.Provider>));
  const pieces: string[] = [];
  const walker = document.createTreeWalker(container, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) pieces.push(n.textContent ?? "");
  for (const element of container.querySelectorAll("*"))
    for (const name of ["placeholder", "aria-label", "title", "alt"]) {
      const value = element.getAttribute(name);
      if (value) pieces.push(value);
    }
  await act(async () => root.unmount());
  const allowed = [...values, ...fixedTexts].sort((a, b) => b.length - a.length);
  return pieces
    .map((piece) => {
      let rest = piece.replace(/\[[A-Za-z0-9_.]+\]/g, "");
      for (const value of allowed) rest = rest.split(value).join("");
      return rest.replace(/[\s:,()]/g, "");
    })
    .filter(Boolean);
}

function context(view: View, data: ShellContext["data"]): ShellContext {
  return {
    view, data, busy: false, show: () => {}, runAction: async () => {}, reportError: () => {},
    access: { requestLogin: () => {}, refreshAccess: () => {} }, logout: () => {}, refresh: async () => {}, notify: () => {}, replaceData: () => {},
  };
}

describe("screens show only dictionary texts", () => {
  it("sign-in page", async () => {
    expect(await unmarkedText(<SignIn onSignedIn={() => {}} />, ["Tavrin Software", "Tavrin", "↗"])).toEqual([]);
  });

  it("queue, both tabs", async () => {
    const jobs = {
      data: [
        { id: "job-1", status: "running", created_at: 1797400000, model: "model-a", priority: "interactive", client_metadata: { application: "App A" } },
        { id: "job-2", status: "failed", created_at: 1797300000, model: "model-b", priority: "background", error: "SERVER_UPDATING", result_info: { state: "failed", reason: "SERVER_UPDATING" } },
      ],
      counts: { active: 1, history: 1 },
      truncated: true,
    };
    const values = [
      "model-a", "model-b", "App A", "1",
      timeText(1797400000, "en")!, timeText(1797300000, "en")!,
      new Intl.DateTimeFormat("en", { dateStyle: "full" }).format(new Date()),
      Intl.DateTimeFormat().resolvedOptions().timeZone,
    ];
    for (const queueTab of ["active", "history"] as const)
      expect(await unmarkedText(<QueueScreen context={context({ ...initialView, page: "queue", queueTab }, { jobs })} />, values)).toEqual([]);
  });

  it("overview", async () => {
    const data = {
      status: { inference_ready: true, queued_requests: 3, resident: { model: "m1" }, default_model: "m1" },
      installed: { data: [{ id: "m1", kind: "model", name: "Model One" }] },
      hardware: { runtime: { model: "m1" } },
    };
    const values = ["Model One", "m1", "3", window.location.host];
    expect(await unmarkedText(<OverviewScreen context={context(initialView, data)} />, values)).toEqual([]);
  });

  it("general settings", async () => {
    const names = ["Čeština", "Dansk", "Deutsch", "English", "Español", "Français", "Hrvatski", "Italiano", "Lietuvių",
      "Nederlands", "Polski", "Português", "Română", "Svenska"];
    expect(await unmarkedText(<GeneralSettings />, names)).toEqual([]);
  });
});
