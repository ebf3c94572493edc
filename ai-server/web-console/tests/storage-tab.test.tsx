import { afterEach, describe, expect, it } from "vitest";
import { StorageTab } from "../src/settings/storage/StorageTab";
import { en, harness, type Harness } from "./tab-harness";

const record = { revision: 2, root: "/srv/models", locations: [{ id: "m1", name: "Model", directory: "/srv/models/m1" }], migrating: false, recovery_pending: false };
const plan = (components: number, canMove = true) => ({
  revision: 2, plan_token: "p".repeat(64), root: "/data/new", components, bytes: 3 * 1024 ** 3, available_bytes: 10 * 1024 ** 3, can_move: canMove,
});

let h: Harness;
afterEach(() => h.unmount());

const pathInput = () => h.container.querySelector<HTMLInputElement>(".storage-settings > form input")!;
const puts = () => h.calls.filter((c) => c.method === "PUT");

describe("storage change", () => {
  it("a preview without components applies at once, keeping nothing to move", async () => {
    h = harness(StorageTab, {
      "POST /component-storage/preview": () => ({ status: 200, body: plan(0) }),
      "PUT /component-storage": () => ({ status: 202, body: { id: "op" } }),
    });
    await h.render({ componentStorage: record });
    await h.type(pathInput(), "/data/new");
    expect(h.guard().dirtyCount()).toBe(1);
    await h.click(en("save"));
    expect(h.container.querySelector("[role=dialog]")).toBeNull();
    expect(puts().map((c) => c.body)).toEqual([{ root: "/data/new", revision: 2, plan_token: "p".repeat(64), move_existing: false }]);
    expect(h.context.refresh).toHaveBeenCalled();
  });

  it("components to move open the plan dialog; a refusal shows there, explained", async () => {
    h = harness(StorageTab, {
      "POST /component-storage/preview": () => ({ status: 200, body: plan(1) }),
      "PUT /component-storage": () => ({ status: 409, body: { error: { code: "REVISION_CONFLICT" } } }),
    });
    await h.render({ componentStorage: record });
    await h.type(pathInput(), "/data/new");
    await h.click(en("save"));
    const dialog = () => h.container.querySelector("[role=dialog]");
    expect(dialog()?.textContent).toContain(en("storage.confirm"));
    expect(dialog()?.textContent).toContain("3 GiB");
    await h.click(en("storage.move"));
    expect(puts()[0].body).toMatchObject({ move_existing: true });
    expect(dialog()?.textContent).toContain(en("storage.errorChanged"));
    expect(dialog()?.textContent).toContain("REVISION_CONFLICT");
    await h.click(en("storage.keep"));
    expect(puts()[1].body).toMatchObject({ move_existing: false });
  });

  it("without room to move, only keeping is possible", async () => {
    h = harness(StorageTab, { "POST /component-storage/preview": () => ({ status: 200, body: plan(2, false) }) });
    await h.render({ componentStorage: record });
    await h.type(pathInput(), "/data/new");
    await h.click(en("save"));
    const move = [...h.container.querySelectorAll("button")].find((b) => b.textContent === en("storage.move"))!;
    expect(move.disabled).toBe(true);
    expect(h.text()).toContain(en("storage.errorSpace"));
  });

  it("follows a new saved root while clean, keeps a typed path", async () => {
    h = harness(StorageTab, {});
    await h.render({ componentStorage: record });
    await h.render({ componentStorage: { ...record, revision: 3, root: "/srv/elsewhere" } });
    expect(pathInput().value).toBe("/srv/elsewhere");
    await h.type(pathInput(), "/typed");
    await h.render({ componentStorage: { ...record, revision: 4, root: "/srv/third" } });
    expect(pathInput().value).toBe("/typed");
  });

  it("shows a running move with its phase and a cancel that is refused while switching", async () => {
    h = harness(StorageTab, { "DELETE /operations/op%201": () => ({ status: 200, body: { accepted: true } }) });
    const operation = { id: "op 1", kind: "storage", status: "running", phase: "copying", bytes: 1024 ** 3, total: 4 * 1024 ** 3, created_at: 5 };
    await h.render({ componentStorage: { ...record, migrating: true }, operations: { data: [operation] } });
    expect(h.text()).toContain(en("storage.copying"));
    expect(h.text()).toContain("1 GiB / 4 GiB");
    await h.press(h.container.querySelector<HTMLButtonElement>(".operation button")!);
    expect(h.calls.some((c) => c.method === "DELETE" && c.path === "/operations/op%201")).toBe(true);
    await h.render({ componentStorage: record, operations: { data: [{ ...operation, phase: "switching" }] } });
    const cancels = [...h.container.querySelectorAll(".operation button")] as HTMLButtonElement[];
    expect(cancels.every((b) => b.disabled)).toBe(true);
  });
});

describe("folder picker", () => {
  const volumes = { server: "host", platform: "linux", roots: [{ path: "/", name: "/", can_select: false }], current: null, folders: [] };
  const srv = {
    server: "host", platform: "linux", roots: volumes.roots, current: { path: "/srv", name: "srv", can_select: true }, parent: "/",
    ancestors: [{ path: "/", name: "/" }], folders: [], truncated: false,
  };

  it("an empty draft lists the volumes, where choosing is not possible", async () => {
    h = harness(StorageTab, { "POST /component-storage/folders": () => ({ status: 200, body: volumes }) });
    await h.render({ componentStorage: { ...record, root: "" } });
    await h.click(en("folder.browse"));
    expect(h.calls.find((c) => c.path === "/component-storage/folders")?.body).toEqual({});
    const choose = [...h.container.querySelectorAll("button")].find((b) => b.textContent === en("folder.choose"))!;
    expect(choose.disabled).toBe(true);
  });

  it("creates a folder, browses into it and chooses it into the draft", async () => {
    const created = { ...srv, current: { path: "/srv/models2", name: "models2", can_select: true }, parent: "/srv" };
    h = harness(StorageTab, {
      "POST /component-storage/folders": (body) => ({ status: 200, body: (body as { path?: string }).path === "/srv/models2" ? created : srv }),
      "POST /component-storage/folders/create": () => ({ status: 200, body: { created: { path: "/srv/models2" }, storage_changed: false } }),
    });
    await h.render({ componentStorage: { ...record, root: "/srv" } });
    await h.click(en("folder.browse"));
    await h.click(en("folder.new"));
    await h.type(h.container.querySelector<HTMLInputElement>(".folder-picker form input")!, "models2");
    await h.click(en("create"));
    expect(h.calls.find((c) => c.path === "/component-storage/folders/create")?.body).toEqual({ parent: "/srv", name: "models2" });
    expect(h.text()).toContain(en("folder.createdNotice"));
    await h.click(en("folder.choose"));
    expect(h.container.querySelector(".folder-picker")).toBeNull();
    expect(pathInput().value).toBe("/srv/models2");
  });

  it("a refused creation keeps the form with its explanation; a failed one needs checking and is not offered again", async () => {
    let status = 409;
    h = harness(StorageTab, {
      "POST /component-storage/folders": () => ({ status: 200, body: srv }),
      "POST /component-storage/folders/create": () => ({ status, body: { error: { code: status === 409 ? "SERVER_FOLDER_EXISTS" : "INTERNAL_ERROR" } } }),
    });
    await h.render({ componentStorage: { ...record, root: "/srv" } });
    await h.click(en("folder.browse"));
    await h.click(en("folder.new"));
    const name = () => h.container.querySelector<HTMLInputElement>(".folder-picker form input")!;
    await h.type(name(), "models");
    await h.click(en("create"));
    expect(h.text()).toContain(en("folder.exists"));
    await h.click(en("folder.open"));
    status = 500;
    await h.click(en("create"));
    expect(h.text()).toContain(en("folder.creationUncertain"));
    const create = [...h.container.querySelectorAll("button")].find((b) => b.textContent === en("create"))!;
    expect(create.disabled).toBe(true);
    expect(h.calls.filter((c) => c.path === "/component-storage/folders/create")).toHaveLength(2);
  });
});
