import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { consoleApiRequest } from "../src/frame/api";
import {
  adminDraftDirty, adminDraftProblem, adminPasswordBody, createClientKey, createTimeoutMs, initialScopeChoice, keysOfFilter,
  openWindowKeys, shownScopes, toggleScope, type AdminDraft, type ScopeChoice,
} from "../src/settings/security/security";

const open = { revision: 4, admin_password_enabled: false, admin_username: null };
const protectedRecord = { revision: 7, admin_password_enabled: true, admin_username: "admin" };
const draft = (changes: Partial<AdminDraft>): AdminDraft => ({ enabled: true, username: "admin", password: "", confirmation: "", ...changes });

describe("administrator access draft", () => {
  it.each([
    ["turning on with 7 characters", open, draft({ password: "1234567", confirmation: "1234567" }), "auth.passwordMinimum"],
    ["turning on with 8 characters outside the BMP", open, draft({ password: "😀😀😀😀😀😀😀😀", confirmation: "😀😀😀😀😀😀😀😀" }), null],
    ["turning on with 4 astral characters (8 code units)", open, draft({ password: "😀😀😀😀", confirmation: "😀😀😀😀" }), "auth.passwordMinimum"],
    ["turning on without a password", open, draft({}), "auth.passwordMinimum"],
    ["a blank user name", open, draft({ username: "   ", password: "12345678", confirmation: "12345678" }), "auth.usernameRequired"],
    ["a user name of 255 characters", protectedRecord, draft({ username: "a".repeat(255) }), "auth.usernameRequired"],
    ["passwords that differ", open, draft({ password: "12345678", confirmation: "12345679" }), "auth.passwordMismatch"],
    ["only the confirmation typed", protectedRecord, draft({ confirmation: "12345678" }), "auth.passwordMinimum"],
    ["only the user name changed", protectedRecord, draft({ username: "root" }), null],
    ["switching off", protectedRecord, draft({ enabled: false, password: "x" }), null],
  ])("%s", (_name, record, value, problem) => {
    expect(adminDraftProblem(value, record)).toBe(problem);
  });

  it("a user name change sends no password; a typed one is sent with the trimmed name", () => {
    expect(adminPasswordBody(draft({ username: " root " }), protectedRecord)).toEqual({ revision: 7, enabled: true, username: "root" });
    expect(adminPasswordBody(draft({ password: "12345678", confirmation: "12345678" }), open)).toEqual({
      revision: 4, enabled: true, username: "admin", password: "12345678",
    });
    expect(adminPasswordBody(draft({ enabled: false, username: "x", password: "y" }), protectedRecord)).toEqual({ revision: 7, enabled: false });
  });

  it.each([
    [open, { enabled: false, username: "typed", password: "", confirmation: "" }, false],
    [open, draft({}), true],
    [protectedRecord, draft({}), false],
    [protectedRecord, draft({ username: "root" }), true],
    [protectedRecord, draft({ confirmation: "x" }), true],
    [protectedRecord, draft({ enabled: false }), true],
  ])("dirty: %j with %j is %s", (record, value, dirty) => {
    expect(adminDraftDirty(value, record)).toBe(dirty);
  });
});

describe("scope choice", () => {
  const tick = (choice: ScopeChoice, ...names: Parameters<typeof toggleScope>[1][]) => names.reduce(toggleScope, choice);

  it("ticking admin after inference and read, then unticking it, gives inference and read back", () => {
    const withRead = tick(initialScopeChoice, "read");
    const admin = tick(withRead, "admin");
    expect(admin.chosen).toEqual(["admin"]);
    expect(shownScopes(admin)).toEqual(["inference", "read", "download", "configure", "admin"]);
    expect(tick(admin, "configure").chosen).toEqual(["admin"]);
    expect(tick(admin, "admin").chosen).toEqual(["inference", "read"]);
  });

  it("keeps the fixed order whatever the ticking order", () => {
    expect(tick(initialScopeChoice, "configure", "read", "inference", "download").chosen).toEqual(["read", "download", "configure"]);
  });
});

describe("key list", () => {
  const keys = [
    { id: "b", created_at: 100, revoked: false },
    { id: "a", created_at: 100, revoked: false },
    { id: "c", created_at: 200, revoked: true },
    { id: "d", created_at: 50 },
  ];
  it.each([
    ["active", ["a", "b", "d"]],
    ["revoked", ["c"]],
    ["all", ["c", "a", "b", "d"]],
  ] as const)("%s lists newest first, same second in id order", (filter, ids) => {
    expect(keysOfFilter(keys, filter).map((k) => k.id)).toEqual(ids);
  });

  // As the server settles them when a password is set after none.
  it("the keys a password set after none revokes unless kept", () => {
    const made = [
      { id: "open-admin", scopes: ["admin"], made_while_open: true, created_at: 3 },
      { id: "open-read", scopes: ["inference", "read"], made_while_open: true, created_at: 2 },
      { id: "open-chat", scopes: ["inference"], made_while_open: true },
      { id: "earlier-release", scopes: ["download"], made_while_open: null, created_at: 1 },
      { id: "administrators", scopes: ["admin"], made_while_open: false },
      { id: "revoked", scopes: ["admin"], made_while_open: true, revoked: true },
    ];
    expect(openWindowKeys(made).map((k) => k.id)).toEqual(["open-admin", "open-read", "earlier-release"]);
    expect(adminPasswordBody(draft({ password: "12345678" }), open, ["open-read"])).toEqual({
      revision: 4, enabled: true, username: "admin", password: "12345678", keep_clients: ["open-read"],
    });
    expect(adminPasswordBody(draft({ enabled: false }), open, ["open-read"])).toEqual({ revision: 4, enabled: false });
  });
});

describe("key creation", () => {
  const request = (path: string, method: string, body: unknown, signal: AbortSignal) => consoleApiRequest(path, method, body, signal);
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it.each([
    [201, { id: "k1", key: "tvk_secret" }, { kind: "created", id: "k1", key: "tvk_secret" }],
    [200, { id: "k1", key: "" }, { kind: "uncertain", code: "CLIENT_KEY_RESPONSE_LOST" }],
    [200, { id: "k1" }, { kind: "uncertain", code: "CLIENT_KEY_RESPONSE_LOST" }],
    [400, { error: { code: "INVALID_REQUEST" } }, { kind: "refused", code: "INVALID_REQUEST" }],
    [409, { error: { code: "CLIENT_LIMIT" } }, { kind: "refused", code: "CLIENT_LIMIT" }],
    [500, { error: { code: "INTERNAL_ERROR" } }, { kind: "uncertain", code: "INTERNAL_ERROR" }],
    [502, "not json", { kind: "uncertain", code: "NETWORK_ERROR" }],
  ])("a reply %i %j gives %j", async (status, body, outcome) => {
    const fetch = vi.fn(async () => new Response(typeof body === "string" ? body : JSON.stringify(body), { status }));
    vi.stubGlobal("fetch", fetch);
    expect(await createClientKey(request, "  App  ", ["read", "inference"], new AbortController().signal)).toEqual(outcome);
    expect(fetch).toHaveBeenCalledTimes(1);
    expect(JSON.parse((fetch.mock.calls[0] as unknown as [string, RequestInit])[1].body as string)).toEqual({ name: "App", scopes: ["inference", "read"] });
  });

  it("a creation unanswered after 15 seconds, or cut off by leaving, is uncertain", async () => {
    const hanging = vi.fn((_url: string, init: RequestInit) =>
      new Promise<Response>((_resolve, reject) => init.signal?.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")))),
    );
    vi.stubGlobal("fetch", hanging);
    const timedOut = createClientKey(request, "App", ["inference"], new AbortController().signal);
    await vi.advanceTimersByTimeAsync(createTimeoutMs);
    expect((await timedOut).kind).toBe("uncertain");

    const leave = new AbortController();
    const cutOff = createClientKey(request, "App", ["inference"], leave.signal);
    leave.abort();
    expect((await cutOff).kind).toBe("uncertain");
    expect(hanging).toHaveBeenCalledTimes(2);
  });
});
