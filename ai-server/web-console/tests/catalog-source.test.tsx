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


// The repositories that gave no offer come after the offers, each with why and what said so; an
// added one can be removed there, and the limit of added repositories is said where it is met.
describe("the repositories not offered", () => {
  const model = { id: "hub--M-Q4_K_M", kind: "model", name: "M", model_info: { model_id: "hub/M" } };
  const engine = { id: "llama.cpp-b6000", kind: "engine", name: "llama.cpp b6000" };
  const added = Array.from({ length: 31 }, (_, i) => `me/ok-${i}`).concat("me/huge-GGUF");
  const listing = {
    source: "public", search: null, repositories: added,
    unavailable: [
      { repository: "me/huge-GGUF", code: "HUB_REPOSITORY_TOO_LARGE", retry_at: null, detail: null },
      { repository: "city96/FLUX.1-dev-gguf", code: "MODEL_NOT_CHAT", retry_at: null, detail: "flux" },
    ],
    hub_list: { code: "HUB_RATE_LIMITED", retry_at: 1750000300, listed_at: 1750000000 },
  };

  it("lists them after the offers, with their reasons, a removal for an added one and the limit", async () => {
    const bodies: Record<string, unknown>[] = [];
    const context = settingsContext(
      { catalog: { catalog: { offers: [engine, model] }, listing } },
      { view: { ...initialView, page: "models", modelsTab: "catalog" }, refreshCatalog: async (body) => void bodies.push(body ?? {}) },
    );
    await page.render(<TextsContext.Provider value={english}><CatalogTab context={context} /></TextsContext.Provider>);
    const cards = page.container.querySelector(".offer-cards")!;
    const notOffered = page.container.querySelector(".not-offered")!;
    expect(cards.compareDocumentPosition(notOffered) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(page.container.querySelector(".catalog-source .not-offered-repositories")).toBeNull();

    const huge = notOffered.querySelector('[data-repository="me/huge-GGUF"]')!;
    expect(huge.textContent).toContain(english.t("mc.repositoryTooLarge"));
    const flux = notOffered.querySelector('[data-repository="city96/FLUX.1-dev-gguf"]')!;
    expect(flux.textContent).toContain(english.t("mc.modelNotChat"));
    expect(flux.querySelector(".reason")?.textContent).toBe("MODEL_NOT_CHAT · flux");
    expect(flux.querySelector("button")).toBeNull();
    (huge.querySelector("button") as HTMLButtonElement).click();
    expect(bodies).toEqual([{ repositories: added.slice(0, 31) }]);

    // One more would pass the limit: the field says so rather than sending it.
    const source = page.container.querySelector(".catalog-source")!;
    expect(source.querySelector(".repository-limit")?.textContent).toBe(english.t("mc.repositoryLimit"));
    const add = [...source.querySelectorAll("button")].find((b) => b.textContent === english.t("mc.addRepository")) as HTMLButtonElement;
    expect(add.disabled).toBe(true);
    // The hub's list could not be read: the last one stands, and that is said with when it is asked again.
    expect(source.querySelector(".hub-list-kept")?.textContent).toContain(english.t("mc.hubListKept"));
    expect(source.querySelector(".hub-list-kept")?.textContent).toContain("HUB_RATE_LIMITED");
  });
});
