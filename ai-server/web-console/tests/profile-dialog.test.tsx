// The profile dialog against a scripted server: a calibration followed to
// its result, which reaches the server only with Save.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { initialView } from "../src/frame/address";
import { domRoot } from "./dom-root";
import { settingsContext } from "./settings-context";
import { makeTexts, TextsContext } from "../src/frame/texts";
import { ProfileDialog } from "../src/screens/ProfileDialog";
import type { Component, Profile } from "../src/screens/models";

let calls: { method: string; path: string; body: Record<string, unknown> }[];
let operations: unknown[];
let closed: boolean;

const engine: Component = { id: "e1", kind: "engine", name: "Engine", version: "1", backend: "cpu", distribution: "keldo-engine",
  artifacts: [{ path: "runtime/libggml-vulkan.so", bytes: 1 }] };
const model: Component = { id: "m1", kind: "model", name: "Model", compatible_engines: ["e1"], model_info: { maximum_context: 8192 } };
const profile: Profile = { revision: 2, engine: "e1", backend: "vulkan", device: null, gpu_layers: 999, context: 4096, threads: 0, batch: 512 };

beforeEach(() => {
  vi.useFakeTimers();
  calls = [];
  operations = [];
  closed = false;
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    const path = url.replace("/api/v1", "");
    const method = init.method ?? "GET";
    calls.push({ method, path, body: init.body ? JSON.parse(String(init.body)) : {} });
    const reply = path.endsWith("/calibration") ? { id: "cal-1" } : path === "/operations" ? { data: operations.shift() ?? [] } : {};
    return new Response(JSON.stringify(reply), { status: 200 });
  });
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});
const page = domRoot();
beforeEach(async () => {
  const context = settingsContext({}, { view: { ...initialView, page: "models" } });
  await page.render(
    <TextsContext.Provider value={makeTexts("en")}>
      <ProfileDialog model={model} profile={profile} engines={[engine]} context={context} onClose={() => (closed = true)} />
    </TextsContext.Provider>,
  );
});

const settle = () => act(async () => { for (let i = 0; i < 5; i++) await Promise.resolve(); });
const button = (text: string) => [...page.container.querySelectorAll("button")].find((b) => b.textContent === text) as HTMLButtonElement;
const click = async (text: string) => {
  await act(async () => button(text).click());
  await settle();
};
const tick = async () => {
  await act(async () => vi.advanceTimersByTime(1000));
  await settle();
};

describe("profile dialog calibration", () => {
  it("follows the calibration, takes its result into the draft only, and saves it with Save", async () => {
    await act(async () => (page.container.querySelectorAll<HTMLInputElement>("input[name=placement]")[1]).click());
    await click("Determine automatically");
    expect(calls.at(-1)).toMatchObject({ method: "POST", path: "/models/m1/calibration", body: { backend: "vulkan" } });
    expect(page.container.textContent).toContain("Currently testing ngl = 999");
    expect(button("Save").disabled).toBe(true);

    operations.push([{ id: "cal-1", status: "running", phase: "verifying", result: { candidate: 40 } }]);
    await tick();
    expect(page.container.textContent).toContain("Final verification: 40 layers");
    operations.push([{ id: "cal-1", status: "completed", result: { gpu_layers: 33, backend: "vulkan", context: 4096 } }]);
    await tick();
    expect(page.container.textContent).toContain("Stable value found: ngl = 33.");
    expect(calls.some((c) => c.method === "PUT")).toBe(false);
    const polls = calls.filter((c) => c.path === "/operations").length;
    await tick();
    expect(calls.filter((c) => c.path === "/operations").length).toBe(polls);

    await click("Save");
    const saved = calls.find((c) => c.method === "PUT");
    expect(saved?.path).toBe("/models/m1/profile");
    expect(saved?.body.gpu_settings).toEqual({ cuda: { mode: "maximum", layers: 999 }, vulkan: { mode: "custom", layers: 33 } });
    expect(closed).toBe(true);
  });

  it("reports a vanished calibration by its code and stops following it", async () => {
    await act(async () => (page.container.querySelectorAll<HTMLInputElement>("input[name=placement]")[1]).click());
    await click("Determine automatically");
    operations.push([]);
    await tick();
    expect(page.container.querySelector("[role=alert]")?.textContent).toContain("UNKNOWN_OPERATION");
    expect(button("Save").disabled).toBe(false);
    const polls = calls.filter((c) => c.path === "/operations").length;
    await tick();
    expect(calls.filter((c) => c.path === "/operations").length).toBe(polls);
  });
});

describe("profile dialog without a GPU", () => {
  it("offers no layer placement and says why, and saves the profile's GPU entries unchanged", async () => {
    const en = makeTexts("en");
    const context = settingsContext({}, { view: { ...initialView, page: "models" } });
    await page.render(
      <TextsContext.Provider value={en}>
        <ProfileDialog model={model} profile={profile} engines={[engine]} context={context} onClose={() => (closed = true)} noGpu />
      </TextsContext.Provider>,
    );
    expect(page.container.querySelector(`[role=radiogroup][aria-label="${en.t("cfg.placement")}"]`)).toBeNull();
    expect(page.container.textContent).not.toContain(en.t("cfg.maximum"));
    expect(page.container.textContent).toContain(en.t("cfg.noGpu"));
    await click(en.t("save"));
    const saved = calls.find((call) => call.method === "PUT")!;
    expect(saved.body).toMatchObject({ backend: "vulkan", gpu_layers: 999 });
  });
});
