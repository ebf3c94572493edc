// @vitest-environment jsdom
// Installations under way on the overview and on My models: each with its progress and the way to
// follow it, and no invitation to choose a first model that is already on its way.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { initialView } from "../src/frame/address";
import { makeTexts, TextsContext } from "../src/frame/texts";
import { ModelsScreen } from "../src/screens/Models";
import { OverviewScreen } from "../src/screens/Overview";
import { domRoot } from "./dom-root";
import { settingsContext } from "./settings-context";

const english = makeTexts("en");
const page = domRoot();

// The overview's own polls (rate, history) answer nothing of note.
beforeEach(() => vi.stubGlobal("fetch", async () => new Response(JSON.stringify({}), { status: 200 })));
afterEach(() => vi.unstubAllGlobals());

const install = (id: string, target: string, bytes: number, total: number, created_at: number) =>
  ({ id, kind: "install", target, status: "running", phase: "downloading", bytes, total, created_at });

async function show(screen: "overview" | "mine", installed: unknown[], operations: unknown[]) {
  const view = screen === "overview" ? { ...initialView, page: "overview" as const } : { ...initialView, page: "models" as const, modelsTab: "mine" as const };
  const context = settingsContext({
    status: { queue: 0, inference_ready: false }, installed: { data: installed }, operations: { data: operations },
    catalog: { catalog: { offers: [{ id: "hub--Big-Q8_0", kind: "model", name: "Big", model_info: { model_id: "hub/Big" } }] } },
  }, { view });
  await page.render(
    <TextsContext.Provider value={english}>
      {screen === "overview" ? <OverviewScreen context={context} /> : <ModelsScreen context={context} />}
    </TextsContext.Provider>,
  );
}

const rows = () =>
  [...page.container.querySelectorAll("[data-install]")].map((row) => ({
    name: row.querySelector("strong")?.textContent,
    value: row.querySelector("progress")?.value,
    max: row.querySelector("progress")?.max,
    text: row.textContent,
  }));

describe("downloads in progress", () => {
  const running = [
    install("op-2", "hub--Small-Q4_K_M", 3 * 1024 ** 3, 4 * 1024 ** 3, 20),
    install("op-1", "hub--Big-Q8_0", 1024 ** 3, 8 * 1024 ** 3, 10),
    { id: "op-0", kind: "install", target: "hub--Old", status: "failed", error: "DOWNLOAD_FAILED", created_at: 5 },
  ];

  it.each(["overview", "mine"] as const)("on %s: both, oldest first, with their progress, and no first model to choose", async (screen) => {
    await show(screen, [], running);
    expect(rows()).toEqual([
      expect.objectContaining({ name: "hub/Big", value: 1024 ** 3, max: 8 * 1024 ** 3 }),
      expect.objectContaining({ name: "hub--Small-Q4_K_M", value: 3 * 1024 ** 3, max: 4 * 1024 ** 3 }),
    ]);
    expect(rows()[1].text).toContain("3 GiB / 4 GiB · 75.0 %");
    expect(page.container.textContent).toContain(english.t("mc.firstModelComing"));
    expect(page.container.textContent).not.toContain(english.t("mc.noInstalled"));
  });

  it("a server with no model and no download asks for a first model", async () => {
    await show("mine", [], [running[2]]);
    expect(rows()).toEqual([]);
    expect(page.container.textContent).toContain(english.t("mc.noInstalled"));
  });

  it("follows a download in the catalog's dialog", async () => {
    await show("overview", [{ id: "m0", kind: "model", name: "Zero" }], running);
    expect(page.container.textContent).not.toContain(english.t("mc.firstModelComing"));
    const follow = [...page.container.querySelectorAll("[data-install='hub--Big-Q8_0'] button")][0] as HTMLButtonElement;
    expect(follow.textContent).toBe(english.t("mc.follow"));
    await act(async () => follow.click());
    expect(document.body.textContent).toContain(english.t("mc.downloadProgress"));
  });
});
