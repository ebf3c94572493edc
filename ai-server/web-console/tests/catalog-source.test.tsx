// @vitest-environment jsdom
// The catalog's source panel while the model hub cannot be reached: the search and the field that
// adds a repository by its name stay, with the hub's failure beside them.
import { describe, expect, it } from "vitest";
import { initialView } from "../src/frame/address";
import { makeTexts, TextsContext } from "../src/frame/texts";
import { CatalogTab } from "../src/screens/Catalog";
import { domRoot } from "./dom-root";
import { settingsContext } from "./settings-context";

const english = makeTexts("en");
const page = domRoot();

async function show(catalog: Record<string, unknown> | undefined, catalogError: string | null) {
  const context = settingsContext({ catalog }, { view: { ...initialView, page: "models", modelsTab: "catalog" }, catalogError });
  await page.render(<TextsContext.Provider value={english}><CatalogTab context={context} /></TextsContext.Provider>);
}

describe("the catalog's source while the hub cannot be reached", () => {
  it.each([
    ["before any listing came", undefined],
    ["after one came", { catalog: { offers: [] }, listing: { source: "public", search: null, repositories: [], unavailable: [] } }],
  ])("keeps the search and the repository field %s, the failure beside them", async (_, catalog) => {
    await show(catalog, "HUB_UNAVAILABLE");
    const panel = page.container.querySelector(".catalog-source")!;
    expect(panel.querySelector("input[type=search]")).toBeTruthy();
    expect(panel.querySelector("input[name=repository]")).toBeTruthy();
    expect(panel.querySelector("[role=alert]")?.textContent).toBe(`${english.t("mc.hubUnreachable")} HUB_UNAVAILABLE`);
  });

  // The list of a server whose last one came from the public sources, on its way again.
  it("keeps the fields while the list loads, their buttons waiting for it, and counts no class as empty", async () => {
    await show({ catalog: { offers: [] }, listing: { source: "public", search: null, repositories: [], unavailable: [] } }, null);
    await show(undefined, null);
    const panel = page.container.querySelector(".catalog-source")!;
    expect(panel.querySelector("input[type=search]")).toBeTruthy();
    expect(panel.querySelector("input[name=repository]")).toBeTruthy();
    expect([...panel.querySelectorAll<HTMLButtonElement>("button[type=submit]")].map((b) => b.disabled)).toEqual([true, true]);
    const counts = [...page.container.querySelectorAll(".class-button span:last-child")].map((n) => n.textContent);
    expect(counts.length).toBeGreaterThan(0);
    expect(counts.every((text) => text === "Models: …")).toBe(true);
  });

  it("shows no source panel for a catalog service's failure", async () => {
    await show(undefined, "KELDO_UNAVAILABLE");
    expect(page.container.querySelector(".catalog-source")).toBeNull();
  });
});

// A release without a build for this machine: the catalog says so and names the way out, and no
// card offers a download that could never run; with an engine here, every card does.
describe("offers without an engine for this machine", () => {
  const model = { id: "hub--M-Q4_K_M", kind: "model", name: "M", model_info: { model_id: "hub/M" } };
  const listing = { source: "public", search: null, repositories: [], unavailable: [{ repository: "ggml-org/llama.cpp", code: "ENGINE_ASSET_MISSING" }] };
  it.each([
    ["none offered", [model], true],
    ["one installed", [model, { id: "llama.cpp-b6000", kind: "engine", name: "llama.cpp b6000" }], false],
  ])("%s: Download disabled %s", async (_, offers, disabled) => {
    await show({ catalog: { offers }, listing }, null);
    const download = page.container.querySelector(`[data-offer="${model.id}"] button`) as HTMLButtonElement;
    expect(download.textContent).toBe(english.t("download"));
    expect(download.disabled).toBe(disabled);
    const note = page.container.querySelector(".engine-state")?.textContent ?? "";
    expect(note).toContain(english.t("mc.engineAssetMissing"));
    expect(note.includes(english.t("mc.ownEngine"))).toBe(disabled);
  });
});

