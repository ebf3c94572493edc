import { act, useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DraftGuardProvider, useDraftGuard, type DraftGuard } from "../src/frame/DraftGuard";
import type { ShellContext } from "../src/frame/Shell";
import { makeTexts, TextsContext } from "../src/frame/texts";
import {
  changedFields, fieldProblems, idleMinutesOf, idleSecondsOf, mergeSavedElsewhere, needsNetworkReview, type Settings,
} from "../src/settings/server/serverSettings";
import { useServerSettings, type ServerSettingsModel } from "../src/settings/server/useServerSettings";
import { domRoot } from "./dom-root";
import { settingsContext } from "./settings-context";

const saved: Settings = {
  revision: 4, name: "Tavrin AI Server", access: "local", port: 32180, default_model: null, diagnostic_logs: false,
  result_retention_seconds: 1800, idle_timeout_seconds: 300, require_client_keys: false, allowed_hosts: [],
};

describe("server settings rules", () => {
  it.each([
    [{ name: "Lab" }, ["name"], false],
    [{ port: 32190 }, ["port"], true],
    [{ access: "network" }, ["access"], true],
    [{ idle_timeout_seconds: 0, diagnostic_logs: true }, ["diagnostic_logs", "idle_timeout_seconds"], false],
    [{ default_model: "m1", allowed_hosts: ["a"] }, [], false],
  ])("edit %j changes %j, review %s", (edit, fields, review) => {
    const draft = { ...saved, ...edit };
    expect(changedFields(draft, saved)).toEqual(fields);
    expect(needsNetworkReview(draft, saved)).toBe(review);
  });

  it.each([
    [1.5, 90],
    [0, 0],
    [1440, 86400],
    [0.17, 10],
    [0.16, 10],
    [0.1, null],
    [0.01, null],
    [1440.01, null],
    [-0.5, null],
    [Number.NaN, null],
  ])("%s minutes are %s seconds", (minutes, seconds) => {
    expect(idleSecondsOf(minutes)).toBe(seconds);
  });

  // Each field the server would refuse names its range before anything is sent.
  it.each([
    [{}, "5", {}],
    [{ port: 70000 }, "5", { port: "settings.portRange" }],
    [{ port: 0, result_retention_seconds: 86401 }, "5", { port: "settings.portRange", retention: "settings.retentionRange" }],
    [{ port: 80.5 }, "5", { port: "settings.portRange" }],
    [{ port: null }, "5", { port: "settings.portRange" }],
    [{}, "0.1", { idle: "settings.idleRange" }],
    [{}, "", { idle: "settings.idleRange" }],
    [{}, "0", {}],
    [{ name: "" }, "5", { name: "settings.nameRange" }],
    [{ name: "é".repeat(64) }, "5", {}],
    [{ name: "é".repeat(65) }, "5", { name: "settings.nameRange" }],
  ])("%j with %j minutes: %j", (edit, minutes, problems) => {
    expect(fieldProblems({ ...saved, ...edit }, minutes)).toEqual(problems);
  });

  it("shows seconds as minutes", () => {
    expect(idleMinutesOf(90)).toBe(1.5);
    expect(idleMinutesOf(undefined)).toBe(0);
  });

  it("keeps edits through settings saved elsewhere, and the old revision only when both changed a field", () => {
    const draft = { ...saved, port: 32190 };
    const keysRequired = { ...saved, revision: 5, require_client_keys: true };
    expect(mergeSavedElsewhere(saved, draft, keysRequired)).toEqual({ ...keysRequired, port: 32190 });
    const portChangedToo = { ...keysRequired, port: 32200 };
    expect(mergeSavedElsewhere(saved, draft, portChangedToo)).toEqual({ ...portChangedToo, port: 32190, revision: 4 });
    expect(mergeSavedElsewhere(saved, saved, portChangedToo)).toEqual(portChangedToo);
  });
});

let model: ServerSettingsModel;
let guard: DraftGuard;
let setData: (data: ShellContext["data"]) => void;
const review = vi.fn(async () => true);
const reportError = vi.fn();
const notify = vi.fn();
const replaceData = vi.fn();
const fetchMock = vi.fn();

function Harness() {
  const [data, setDataState] = useState<ShellContext["data"]>({ settings: saved });
  setData = setDataState;
  model = useServerSettings(settingsContext(data, { reportError, notify, replaceData }), review);
  guard = useDraftGuard();
  return null;
}

function reply(status: number, body: unknown) {
  return new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json" } });
}

beforeEach(() => {
  vi.clearAllMocks();
  review.mockImplementation(async () => true);
  vi.stubGlobal("fetch", fetchMock);
});
afterEach(() => vi.unstubAllGlobals());
const page = domRoot();
beforeEach(async () => {
  await page.render(
    <TextsContext.Provider value={makeTexts("en")}>
      <DraftGuardProvider>
        <Harness />
      </DraftGuardProvider>
    </TextsContext.Provider>,
  );
});

const sentBodies = () => fetchMock.mock.calls.map(([, init]) => JSON.parse((init as RequestInit).body as string));
const save = async () => {
  let result = false;
  await act(async () => {
    result = await model.save();
  });
  return result;
};

describe("server settings draft", () => {
  it("saves a name change without a review and makes the reply the base", async () => {
    const after = { ...saved, name: "Lab", revision: 5 };
    fetchMock.mockResolvedValueOnce(reply(200, { settings: after, listener_change: "applied_after_response" }));
    await act(async () => model.edit({ name: "Lab" }));
    expect(guard.dirtyCount()).toBe(1);
    expect(await save()).toBe(true);
    expect(review).not.toHaveBeenCalled();
    expect(fetchMock.mock.calls[0][0]).toBe("/api/v1/settings");
    expect(sentBodies()[0]).toEqual({ ...saved, name: "Lab" });
    expect(model.base).toEqual(after);
    expect(model.dirty).toBe(false);
    expect(replaceData).toHaveBeenCalledWith("settings", after);
    expect(notify).toHaveBeenCalledWith("Saved");
    expect(guard.dirtyCount()).toBe(0);
  });

  it("reviews a port change and saves nothing when the review is declined", async () => {
    review.mockImplementation(async () => false);
    await act(async () => model.edit({ port: 32190 }));
    expect(await save()).toBe(false);
    expect(review).toHaveBeenCalledWith({ settings: { ...saved, port: 32190 } });
    expect(fetchMock).not.toHaveBeenCalled();
    expect(model.dirty).toBe(true);
  });

  it("sends the idle time in whole seconds", async () => {
    fetchMock.mockResolvedValueOnce(reply(200, { settings: { ...saved, idle_timeout_seconds: 90 } }));
    await act(async () => model.edit({ idle_timeout_seconds: idleSecondsOf(1.5) }));
    await save();
    expect(sentBodies()[0].idle_timeout_seconds).toBe(90);
  });

  it("keeps a refused draft dirty and reports the code", async () => {
    fetchMock.mockResolvedValueOnce(reply(409, { error: { code: "REVISION_CONFLICT" } }));
    await act(async () => model.edit({ name: "Lab" }));
    expect(await save()).toBe(false);
    expect(reportError.mock.calls[0][0]).toMatchObject({ code: "REVISION_CONFLICT", status: 409 });
    expect(model.draft?.name).toBe("Lab");
    expect(model.dirty).toBe(true);
  });

  it("follows refreshed settings only while the draft is clean", async () => {
    await act(async () => setData({ settings: { ...saved, revision: 6, name: "Elsewhere" } }));
    expect(model.draft?.name).toBe("Elsewhere");
    await act(async () => model.edit({ port: 32190 }));
    await act(async () => setData({ settings: { ...saved, revision: 7, name: "Again" } }));
    expect(model.draft).toMatchObject({ name: "Elsewhere", port: 32190, revision: 6 });
    await act(async () => model.discard());
    expect(model.draft).toMatchObject({ name: "Elsewhere", port: 32180 });
  });

  it("merges settings saved by another tab into the draft and the view data", async () => {
    await act(async () => model.edit({ port: 32190 }));
    const keys = { ...saved, revision: 5, require_client_keys: true };
    await act(async () => model.applySavedElsewhere(keys));
    expect(model.draft).toEqual({ ...keys, port: 32190 });
    expect(model.base).toEqual(keys);
    expect(replaceData).toHaveBeenCalledWith("settings", keys);
    expect(replaceData).toHaveBeenCalledWith("security", { require_client_keys: true });
    fetchMock.mockResolvedValueOnce(reply(200, { settings: { ...keys, port: 32190, revision: 6 } }));
    expect(await save()).toBe(true);
    expect(sentBodies()[0]).toMatchObject({ revision: 5, port: 32190, require_client_keys: true });
  });
});
