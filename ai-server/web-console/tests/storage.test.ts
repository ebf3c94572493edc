import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { consoleApiRequest } from "../src/frame/api";
import {
  browseTimeoutMs, createFolder, createTimeoutMs, currentRootPath, FolderBrowser, folderErrorKey, type Request,
} from "../src/settings/storage/folders";
import {
  followRoot, operationTextKey, refusedEntryText, retainedLocations, saveDisabled, shownStorageOperation, sizeText, storageBusy,
  storageErrorKey,
} from "../src/settings/storage/storage";

const request: Request = (path, method, body, signal) => consoleApiRequest(path, method, body, signal);

// A fetch that never answers until aborted, as a hung server would.
function hangingFetch() {
  return vi.fn((_url: string, init: RequestInit) =>
    new Promise<Response>((_resolve, reject) => {
      init.signal?.addEventListener("abort", () => reject(new DOMException("The operation was aborted.", "AbortError")));
    }),
  );
}

const reply = (status: number, body: unknown) => new Response(JSON.stringify(body), { status });

describe("retained locations", () => {
  const locations = [
    { id: "a", directory: "D:\\Models\\a" },
    { id: "b", directory: "E:\\Other\\b" },
    { id: "c", directory: "/srv/models/c" },
    { id: "d", directory: "/srv/models-old/d" },
  ];
  it.each([
    ["D:\\Models\\", ["b", "c", "d"]],
    ["D:\\Models", ["b", "c", "d"]],
    ["/srv/models", ["a", "b", "d"]],
    ["/srv/models/", ["a", "b", "d"]],
    ["/", ["a", "b"]],
  ])("root %s keeps %j outside", (root, kept) => {
    expect(retainedLocations(root, locations).map((l) => l.id)).toEqual(kept);
  });

  it("a location on another drive makes an unchanged root savable", () => {
    const record = { revision: 3, root: "D:\\Models\\", locations: [{ id: "a", directory: "D:\\Models\\a" }] };
    expect(saveDisabled(false, record, "D:\\Models\\")).toBe(true);
    const other = { ...record, locations: [...record.locations, { id: "b", directory: "E:\\b" }] };
    expect(saveDisabled(false, other, "D:\\Models\\")).toBe(false);
  });
});

describe("storage tab state", () => {
  const record = { revision: 1, root: "/srv/a", locations: [] };
  it.each([
    ["busy", true, record, "/srv/b", true],
    ["record unknown", false, undefined, "/srv/b", true],
    ["recovery pending", false, { ...record, recovery_pending: true }, "/srv/b", true],
    ["unchanged root", false, record, "/srv/a", true],
    ["changed root", false, record, "/srv/b", false],
  ])("save when %s: disabled %s", (_name, busy, rec, draft, disabled) => {
    expect(saveDisabled(busy as boolean, rec as typeof record | undefined, draft as string)).toBe(disabled);
  });

  it("is busy while a call runs, an operation is unfinished or the record migrates", () => {
    expect(storageBusy(true, null, record)).toBe(true);
    expect(storageBusy(false, { id: "1", status: "running" }, record)).toBe(true);
    expect(storageBusy(false, { id: "1", status: "completed" }, record)).toBe(false);
    expect(storageBusy(false, null, { ...record, migrating: true })).toBe(true);
  });

  it("shows the unfinished storage operation, else the newest", () => {
    const operations = [
      { id: "old", kind: "storage", status: "completed", created_at: 10 },
      { id: "new", kind: "storage", status: "failed", created_at: 20 },
      { id: "install", kind: "install", status: "running", created_at: 30 },
    ];
    expect(shownStorageOperation(operations)?.id).toBe("new");
    expect(shownStorageOperation([...operations, { id: "run", kind: "storage", status: "running", created_at: 5 }])?.id).toBe("run");
    expect(shownStorageOperation([])).toBeNull();
  });

  it("a new root carries the draft unless another path was typed", () => {
    expect(followRoot(null, "/a")).toEqual({ base: "/a", draft: "/a" });
    expect(followRoot({ base: "/a", draft: "/a" }, "/b")).toEqual({ base: "/b", draft: "/b" });
    expect(followRoot({ base: "/a", draft: "/typed" }, "/b")).toEqual({ base: "/b", draft: "/typed" });
    // The typed path became the saved one.
    expect(followRoot({ base: "/a", draft: "/b" }, "/b")).toEqual({ base: "/b", draft: "/b" });
  });

  it.each([
    [{ status: "completed" }, "storage.success"],
    [{ status: "cancelled" }, "storage.cancelled"],
    [{ status: "failed", phase: "copying" }, "error"],
    [{ status: "running", phase: "verifying" }, "storage.verifying"],
    [{ status: "running", phase: "switching" }, "storage.switching"],
    [{ status: "running", phase: "publishing" }, "storage.copying"],
  ])("operation %j reads %s", (operation, key) => {
    expect(operationTextKey({ id: "x", ...operation })).toBe(key);
  });

  it.each([
    [1.5 * 1024 ** 3, "en", "1.5 GiB"],
    [1234567890, "en", "1.15 GiB"],
    [1024 ** 3, "en", "1 GiB"],
    [1024 ** 3 - 1, "en", "1,024 MiB"],
    [3 * 1024 ** 2 + 512 * 1024, "en", "3.5 MiB"],
    [3 * 1024 ** 2 + 512 * 1024, "fr", "3,5 MiB"],
    [undefined, "en", "0 MiB"],
  ])("writes %s bytes in %s as %s", (bytes, language, text) => {
    expect(sizeText(bytes, language)).toBe(text);
  });
});

describe("the entry a refusal names", () => {
  it.each([
    // A stray entry of the chosen folder's "models" or "engines" folder.
    ["COMPONENT_STORAGE_CONFLICT", { path: "/new/models/other-app", folder: "/new/models" }, "storage.conflictFolder", "other-app", "/new/models"],
    // A file of the current folder's component: the chosen folder is not blamed.
    ["COMPONENT_UNMANAGED_FILES", { path: "/srv/old/engines/standin/runtime/run.log", folder: "/srv/old/engines/standin" },
      "storage.unmanagedFile", "runtime/run.log", "/srv/old/engines/standin"],
    ["COMPONENT_UNMANAGED_FILES", { path: "D:\\Old\\models\\m1\\x.log", folder: "D:\\Old\\models\\m1" },
      "storage.unmanagedFile", "x.log", "D:\\Old\\models\\m1"],
    // A file given as the folder, or in its way: named as a file, not as a path of the wrong kind.
    ["COMPONENT_STORAGE_NOT_FOLDER", { path: "/srv/notes.txt", folder: "/srv" }, "storage.notFolder", "notes.txt", "/srv"],
  ])("%s in %j", (code, entry, key, name, folder) => {
    expect(refusedEntryText(code, entry)).toEqual({ key, values: { entry: name, folder } });
  });

  it("reads as its code alone without an entry, or for another code", () => {
    expect(refusedEntryText("COMPONENT_STORAGE_CONFLICT", null)).toBeNull();
    expect(refusedEntryText("INTEGRITY_FAILED", { path: "/a/b", folder: "/a" })).toBeNull();
  });

  it("comes from the refusal's body", async () => {
    const entry = { path: "/new/models/readme", folder: "/new/models" };
    vi.stubGlobal("fetch", vi.fn(async () => reply(409, { error: { code: "COMPONENT_STORAGE_CONFLICT", entry } })));
    await expect(consoleApiRequest("/component-storage/preview", "POST", { root: "/new" })).rejects.toMatchObject({ entry });
    vi.unstubAllGlobals();
  });
});

describe("storage and folder explanations", () => {
  it.each([
    ["REVISION_CONFLICT", "storage.errorChanged"],
    ["COMPONENT_STORAGE_PERMISSION_DENIED", "storage.errorPermission"],
    ["STORAGE_SPACE_EXHAUSTED", "storage.errorSpace"],
    ["COMPONENT_UNMANAGED_FILES", "storage.errorUnmanaged"],
    ["COMPONENT_STORAGE_CONFLICT", "storage.errorConflict"],
    ["COMPONENT_STORAGE_BUSY", "storage.errorBusy"],
    ["COMPONENT_STORAGE_LOCATION_INVALID", "storage.errorPath"],
    ["COMPONENT_STORAGE_NOT_FOLDER", "storage.errorNotFolder"],
    ["COMPONENT_STORAGE_CHANGED", "storage.errorChanged"],
    ["COMPONENT_STORAGE_RECOVERY_REQUIRED", "storage.errorRecovery"],
    ["SERVER_RESTARTED", "storage.errorRecovery"],
    ["COMPONENT_INTEGRITY_FAILED", "storage.errorIntegrity"],
    ["NETWORK_ERROR", "error"],
  ])("storage %s → %s", (code, key) => expect(storageErrorKey(code)).toBe(key));

  it.each([
    ["SERVER_FOLDER_PERMISSION_DENIED", "folder.permission"],
    ["SERVER_FOLDER_EXISTS", "folder.exists"],
    ["SERVER_FOLDER_NAME_INVALID", "folder.invalidName"],
    ["SERVER_FOLDER_CREATION_TO_VERIFY", "folder.creationUncertain"],
    ["SERVER_FOLDER_LOCATION_RESERVED", "folder.reserved"],
    ["SERVER_FOLDER_MOUNT_REQUIRED", "folder.reserved"],
    ["SERVER_FOLDER_CHANGED", "folder.changed"],
    ["NETWORK_ERROR", "folder.unavailable"],
  ])("folder %s → %s", (code, key) => expect(folderErrorKey(code)).toBe(key));

  it("marks the root holding the current path, ignoring case", () => {
    const roots = [{ path: "C:\\" }, { path: "D:\\" }, { path: "/" }, { path: "/mnt/data" }];
    expect(currentRootPath(roots, "d:\\models")).toBe("D:\\");
    expect(currentRootPath(roots, "/mnt/data/x")).toBe("/mnt/data");
  });
});

describe("folder picker calls", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it("lists the volumes with an empty body and a folder with its path", async () => {
    const fetch = vi.fn(async () => reply(200, { current: null, roots: [] }));
    vi.stubGlobal("fetch", fetch);
    const browser = new FolderBrowser(request);
    await browser.browse(null);
    await browser.browse("/srv");
    expect(fetch.mock.calls.map((call) => (call as unknown as [string, RequestInit])[1].body)).toEqual(["{}", '{"path":"/srv"}']);
  });

  it("ignores the reply of an older browse and aborts it", async () => {
    const answers: ((r: Response) => void)[] = [];
    const signals: AbortSignal[] = [];
    vi.stubGlobal("fetch", (_url: string, init: RequestInit) => {
      signals.push(init.signal!);
      return new Promise<Response>((resolve) => answers.push(resolve));
    });
    const browser = new FolderBrowser(request);
    const first = browser.browse("/old");
    const second = browser.browse("/new");
    expect(signals[0].aborted).toBe(true);
    answers[1](reply(200, { current: { path: "/new" } }));
    answers[0](reply(200, { current: { path: "/old" } }));
    expect(await first).toEqual({ kind: "stale" });
    expect(await second).toEqual({ kind: "listing", listing: { current: { path: "/new" } } });
  });

  it("gives up a browse after 7 seconds", async () => {
    vi.stubGlobal("fetch", hangingFetch());
    const outcome = new FolderBrowser(request).browse("/slow");
    await vi.advanceTimersByTimeAsync(browseTimeoutMs - 1);
    let settled = false;
    void outcome.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect((await outcome).kind).toBe("failure");
  });

  it("a creation that times out needs checking and was sent once", async () => {
    const fetch = hangingFetch();
    vi.stubGlobal("fetch", fetch);
    const outcome = createFolder(request, "/srv", "models");
    await vi.advanceTimersByTimeAsync(createTimeoutMs);
    const result = await outcome;
    expect(result).toEqual({ kind: "failure", code: "SERVER_FOLDER_CREATION_TO_VERIFY" });
    expect(folderErrorKey((result as { code: string }).code)).toBe("folder.creationUncertain");
    expect(fetch).toHaveBeenCalledTimes(1);
  });

  it.each([
    [409, { error: { code: "SERVER_FOLDER_EXISTS" } }, { kind: "failure", code: "SERVER_FOLDER_EXISTS" }],
    [400, { error: { code: "SERVER_FOLDER_NAME_INVALID" } }, { kind: "failure", code: "SERVER_FOLDER_NAME_INVALID" }],
    [500, { error: { code: "INTERNAL_ERROR" } }, { kind: "failure", code: "SERVER_FOLDER_CREATION_TO_VERIFY" }],
    [200, { created: {} }, { kind: "failure", code: "SERVER_FOLDER_CREATION_TO_VERIFY" }],
    [200, { created: { path: "/srv/models" }, storage_changed: false }, { kind: "created", path: "/srv/models" }],
  ])("a creation answered %i gives %j", async (status, body, outcome) => {
    vi.stubGlobal("fetch", async () => reply(status, body));
    expect(await createFolder(request, "/srv", "models")).toEqual(outcome);
  });
});
