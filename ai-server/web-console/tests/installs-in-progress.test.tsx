// @vitest-environment jsdom
// Installations under way on the overview and on My models: each with its progress and the way to
// follow it, and no invitation to choose a first model that is already on its way.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { initialView } from "../src/frame/address";
import { makeTexts, TextsContext, type Texts } from "../src/frame/texts";
import { waitsItsTurn } from "../src/screens/installs";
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

async function show(screen: "overview" | "mine", installed: unknown[], operations: unknown[], texts: Texts = english) {
  const view = screen === "overview" ? { ...initialView, page: "overview" as const } : { ...initialView, page: "models" as const, modelsTab: "mine" as const };
  const context = settingsContext({
    status: { queue: 0, inference_ready: false }, installed: { data: installed }, operations: { data: operations },
    catalog: { catalog: { offers: [{ id: "hub--Big-Q8_0", kind: "model", name: "Big", model_info: { model_id: "hub/Big" } }] } },
  }, { view });
  await page.render(
    <TextsContext.Provider value={texts}>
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

  // The server installs one at a time: a later one prepares until the earlier one is done.
  it.each(["overview", "mine"] as const)("on %s: one started behind another waits for it, in words", async (screen) => {
    const behind = { ...install("op-3", "hub--Next-Q4_K_M", 0, 2 * 1024 ** 3, 30), phase: "preparing" };
    await show(screen, [], [...running, behind]);
    const row = page.container.querySelector("[data-install='hub--Next-Q4_K_M'] .progress-state")?.textContent;
    expect(row).toBe("Waiting for the download before it");
    expect(page.container.querySelector("[data-install='hub--Big-Q8_0'] .progress-state")?.textContent).toBe(english.t("mc.downloading"));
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

// What an installation waits for, on both screens, in the page's language: its resumption after a
// restart of the server, the attempt that comes after a failure (which, when, why), and a Retry
// that a second crash left it waiting for.
describe("downloads that wait", () => {
  const now = 1_767_000_000;
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(now * 1000);
  });
  afterEach(() => vi.useRealTimers());

  const retrying = {
    ...install("op-2", "hub--Small-Q4_K_M", 2 * 1024 ** 3, 4 * 1024 ** 3, 20),
    retry: { attempt: 3, attempts: 5, reason: "DOWNLOAD_FAILED", http_status: 503 as number | null, next_attempt_at: now + 25 },
  };
  const waiting = [
    { ...install("op-1", "hub--Big-Q8_0", 1024 ** 3, 8 * 1024 ** 3, 10), resumed_at: now - 60 },
    retrying,
    { id: "op-3", kind: "install", target: "hub--Third-Q8_0", status: "failed", error: "SERVER_ENDED_UNCLEANLY", phase: "downloading",
      bytes: 1024 ** 3, total: 2 * 1024 ** 3, created_at: 30 },
  ];

  it.each([
    ["overview", "en"], ["mine", "en"], ["overview", "de"], ["mine", "fr"],
  ] as const)("on %s in %s: resumed, the next attempt with its reason, and interrupted", async (screen, language) => {
    const texts = makeTexts(language);
    await show(screen, [], waiting, texts);
    const row = (target: string) => page.container.querySelector(`[data-install='${target}']`)?.textContent ?? "";
    expect(rows().map((r) => r.name)).toEqual(["hub/Big", "hub--Small-Q4_K_M", "hub--Third-Q8_0"]);
    expect(row("hub--Big-Q8_0")).toContain(texts.t("mc.resumedAfterRestart"));
    expect(row("hub--Small-Q4_K_M")).toContain(
      `${texts.t("mc.retryIn", { attempt: "3", attempts: "5", time: "25 s" })} ${texts.t("mc.retryHostError", { status: "503" })} DOWNLOAD_FAILED`,
    );
    expect(row("hub--Third-Q8_0")).toContain(texts.t("mc.interrupted"));
    expect(row("hub--Third-Q8_0")).toContain(texts.t("mc.endedUncleanlyWhy"));
    expect(row("hub--Third-Q8_0")).not.toContain(texts.t("mc.resumedAfterRestart"));
  });

  it("an attempt whose time has come is under way, in English words", async () => {
    await show("overview", [], [{ ...retrying, retry: { ...retrying.retry, reason: "DOWNLOAD_TIMEOUT", http_status: null, next_attempt_at: now - 1 } }]);
    expect(rows()[0].text).toContain("Attempt 3 of 5 under way. The previous attempt failed: nothing came for too long. DOWNLOAD_TIMEOUT");
  });

  it("one interrupted alone is no first model on its way: the page asks for one beside it", async () => {
    await show("mine", [], [waiting[2]]);
    expect(rows().map((r) => r.name)).toEqual(["hub--Third-Q8_0"]);
    expect(page.container.textContent).not.toContain(english.t("mc.firstModelComing"));
    expect(page.container.textContent).toContain(english.t("mc.noInstalled"));
  });

  it("one interrupted whose offer got installed since is gone from the list", async () => {
    await show("mine", [{ id: "hub--Third-Q8_0", kind: "model", name: "Third" }], [waiting[2]]);
    expect(rows()).toEqual([]);
  });
});

describe("an installation's turn", () => {
  const op = (id: string, created_at: number, phase: string, extra: object = {}) =>
    ({ id, kind: "install", target: id, status: "running", phase, created_at, ...extra });
  it.each([
    ["alone, preparing", op("a", 10, "preparing"), [], false],
    ["behind an earlier one", op("b", 20, "preparing"), [op("a", 10, "preparing")], true],
    ["behind one past preparing, started in the same second", op("b", 10, "preparing"), [op("a", 10, "downloading")], true],
    ["before a later one", op("a", 10, "preparing"), [op("b", 20, "preparing")], false],
    ["downloading itself", op("b", 20, "downloading"), [op("a", 10, "downloading")], false],
    ["cancelled", op("b", 20, "preparing", { cancelled: true }), [op("a", 10, "downloading")], false],
    ["behind one that ended", op("b", 20, "preparing"), [op("a", 10, "downloading", { status: "failed" })], false],
  ])("%s: %s", (_, operation, others, waits) => {
    expect(waitsItsTurn(operation, [operation, ...others])).toBe(waits);
  });
});
