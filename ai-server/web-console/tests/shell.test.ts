import { describe, expect, it, vi } from "vitest";
import { initialView, readAddress } from "../src/frame/address";
import { ApiFailure } from "../src/frame/api";
import { DraftRegistry } from "../src/frame/draftGuard";
import { badgeBeforeCheck, badgeOnTick, queueBadge, securityWarningKey } from "../src/frame/indicators";
import { catalogServiceOfStatus, cycleCalls, runCycle } from "../src/frame/refresh";
import { makeTexts } from "../src/frame/texts";

describe("queue badge", () => {
  const en = makeTexts("en");
  it.each([
    [0, null],
    [1, "1"],
    [99, "99"],
    [150, "99+"],
    [undefined, "—"],
    [-1, "—"],
    [2.5, "—"],
    ["3", "—"],
    [Number.MAX_SAFE_INTEGER + 1, "—"],
  ])("a queue of %j shows %j", (value, text) => {
    const badge = queueBadge(value, en);
    if (text === null) expect(badge.shown).toBe(false);
    else expect(badge).toMatchObject({ shown: true, text });
  });

  it("reads its count in the page's language", () => {
    expect(queueBadge(7, en)).toMatchObject({ label: en.t("settings.queueCount", { count: "7" }) });
    expect(queueBadge(undefined, en)).toMatchObject({ label: en.t("settings.queueUnknown") });
  });
});

describe("security warning", () => {
  it.each([
    [{ admin_password_enabled: false, require_client_keys: false }, undefined, "securityWarningBoth"],
    [{ admin_password_enabled: false, require_client_keys: true }, undefined, "securityWarning"],
    [{ admin_password_enabled: true, require_client_keys: false }, undefined, "clientKeysWarning"],
    [{ admin_password_enabled: null, require_client_keys: "false" }, undefined, null],
    [undefined, { admin_password_enabled: false }, "securityWarning"],
    [{ admin_password_enabled: true }, { admin_password_enabled: false }, null],
    [undefined, undefined, null],
  ])("security %j with status %j warns %s", (security, status, key) => {
    expect(securityWarningKey(security, status)).toBe(key);
  });
});

describe("connection badge timing", () => {
  it.each([
    ["connected", null, 0, "checking"],
    ["connected", 1000, 9000, "connected"],
    ["connected", 1000, 9001, "checking"],
    ["disconnected", 1000, 2000, "disconnected"],
  ] as const)("before a check, %s last ok at %s, now %s: %s", (state, last, now, expected) => {
    expect(badgeBeforeCheck(state, last, now)).toBe(expected);
  });

  it("turns only a stale connected badge to checking on the tick", () => {
    expect(badgeOnTick("connected", 0, 8001)).toBe("checking");
    expect(badgeOnTick("connected", 0, 8000)).toBe("connected");
    expect(badgeOnTick("authentication", 0, 60000)).toBe("authentication");
  });
});

describe("refresh cycle", () => {
  const names = (path: string, hash = "", refresh = false) => cycleCalls(readAddress(path, hash), refresh).map((c) => c.path);

  it.each([
    ["/overview", ["/status", "/security", "/installed", "/operations", "/hardware"]],
    ["/models/mine", ["/status", "/security", "/installed", "/operations"]],
    ["/queue", ["/status", "/security", "/installed", "/operations", "/jobs"]],
    ["/settings/https", ["/status", "/security", "/installed", "/operations", "/clients", "/settings", "/component-storage"]],
    ["/about", ["/status", "/security", "/installed", "/operations"]],
  ])("%s asks for %j", (path, expected) => {
    expect(names(path)).toEqual(expected);
  });

  it("on the catalog tab reads or refreshes the catalog and asks for the hardware", () => {
    expect(names("/models/catalog", "", false)).toEqual(["/status", "/security", "/installed", "/operations", "/catalog", "/hardware"]);
    expect(cycleCalls(readAddress("/models/catalog", ""), true)[4]).toEqual({ name: "catalog", path: "/catalog/refresh", method: "POST" });
  });

  // The public services' limits are shared by everyone behind one address: the
  // catalog is refreshed when a person asks (a forced cycle), read otherwise,
  // and left alone while a refresh is on its way.
  it("refreshes the catalog only when asked, never on a clock, and one refresh at a time", async () => {
    const view = { ...initialView, page: "models" as const, modelsTab: "catalog" as const };
    const state = { catalogRefreshing: false };
    const sent: string[] = [];
    let answer: () => void = () => {};
    const request = async (path: string, method = "GET") => {
      sent.push(`${method} ${path}`);
      if (method === "POST") await new Promise<void>((done) => (answer = done));
      return {};
    };
    const loading: boolean[] = [];
    const first = runCycle(view, true, state, request, undefined, (refreshing) => loading.push(refreshing));
    // Cycles meanwhile, timed or forced, neither read the catalog nor refresh it again.
    await runCycle(view, false, state, request);
    await runCycle(view, true, state, request);
    answer();
    await first;
    for (let i = 0; i < 10; i++) await runCycle(view, false, state, request);
    expect(sent.filter((line) => line.includes("/catalog"))).toEqual(["POST /catalog/refresh", ...Array(10).fill("GET /catalog")]);
    expect(loading).toEqual([true, false]);
    expect(state.catalogRefreshing).toBe(false);
  });

  it("keeps every reply that arrived and reports the first failure in call order", async () => {
    const failures: Record<string, unknown> = {
      "/installed": new ApiFailure("STORAGE_UNAVAILABLE", 503),
      "/status": new ApiFailure("INTERNAL", 500),
    };
    const request = vi.fn(async (path: string) => {
      if (failures[path]) throw failures[path];
      return { path };
    });
    const result = await runCycle(initialView, true, { catalogRefreshing: false }, request);
    expect(result.failure).toBe(failures["/status"]);
    expect(result.statusFailed).toBe(true);
    expect(Object.keys(result.replies).sort()).toEqual(["hardware", "operations", "security"]);
  });

  describe("the catalog call", () => {
    const view = { ...initialView, page: "models" as const, modelsTab: "catalog" as const };
    const unreachable = new ApiFailure("CATALOG_UNAVAILABLE", 502);
    const notSetUp = new ApiFailure("KELDO_CREDENTIAL_MISSING", 503);
    const cycle = (forced: boolean, refusal: ApiFailure | null) =>
      runCycle(view, forced, { catalogRefreshing: false }, async (path) => {
        if (refusal && path.startsWith("/catalog")) throw refusal;
        return {};
      });

    it("reports a failed refresh apart from the cycle's failure", async () => {
      const result = await cycle(true, unreachable);
      expect(result).toMatchObject({ catalogRefreshError: unreachable, catalogRefreshed: false, failure: unreachable, catalogService: "present" });
    });

    // A build without a catalog service is the tab's state: nothing for the banner, nothing to retry.
    it.each([
      ["refresh", true],
      ["read", false],
    ])("finding no catalog service on a %s fails nothing", async (_call, forced) => {
      const result = await cycle(forced, notSetUp);
      expect(result).toMatchObject({ failure: null, catalogRefreshError: null, catalogRefreshed: false, catalogService: "missing" });
    });

    it("leaves the state alone on pages without a catalog call, and clears it once the catalog answers", async () => {
      expect((await runCycle(initialView, true, { catalogRefreshing: false }, async () => ({}))).catalogService).toBeNull();
      expect((await cycle(true, null)).catalogService).toBe("present");
    });

    // The status states it on every page; a server that does not say leaves the catalog's answers to tell.
    it.each([
      [{ catalog_service: true }, "unknown", "present"],
      [{ catalog_service: false }, "present", "missing"],
      [{}, "missing", "missing"],
      [{ catalog_service: "yes" }, "unknown", "unknown"],
      [undefined, "present", "present"],
    ] as const)("status %j after catalog answers saying %s: %s", (status, answered, service) => {
      expect(catalogServiceOfStatus(status, answered)).toBe(service);
    });
  });
});

describe("unsaved-draft guard", () => {
  const source = (dirty: boolean, save?: () => Promise<boolean>) => ({ dirty, discard: vi.fn(), save });

  it("offers save-and-continue only for exactly one dirty source that can save", () => {
    const registry = new DraftRegistry();
    registry.register("server", source(true, async () => true));
    registry.register("https", source(false, async () => true));
    expect(registry.savable()).not.toBeNull();
    registry.register("storage", source(true, async () => true));
    expect(registry.dirtyCount()).toBe(2);
    expect(registry.savable()).toBeNull();
    registry.clear("storage");
    registry.register("administrator", source(false));
    expect(registry.savable()).not.toBeNull();
    const single = new DraftRegistry();
    single.register("clients", source(true));
    expect(single.savable()).toBeNull();
  });

  it("discards only dirty sources and empties the registry", () => {
    const registry = new DraftRegistry();
    const dirty = source(true);
    const clean = source(false);
    registry.register("server", dirty);
    registry.register("https", clean);
    registry.discardAll();
    expect(dirty.discard).toHaveBeenCalledTimes(1);
    expect(clean.discard).not.toHaveBeenCalled();
    expect(registry.dirtyCount()).toBe(0);
  });

  it.each([
    ["succeeds", async () => true, true, 0],
    ["reports failure", async () => false, false, 1],
    ["throws", async () => Promise.reject(new Error("x")), false, 1],
  ])("a save that %s leaves: %s", async (_name, save, left, remaining) => {
    const registry = new DraftRegistry();
    registry.register("server", source(true, save));
    expect(await registry.saveAndEmpty()).toBe(left);
    expect(registry.dirtyCount()).toBe(remaining);
  });
});
