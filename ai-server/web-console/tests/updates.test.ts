import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiFailure, updatePendingKey } from "../src/frame/api";
import {
  availabilityKey, cancelOffered, historyOperations, historyState, installHelpKey, mibText, otherRunningUpdates, pollIntervalMs,
  preferencesDirty, preferencesOf, secondsOf, settingsWithPreferences, shownPhase, shownTransaction, updateExplanationKey,
  UpdatePoller, drainMinutes, healthMinutes, type PollEvents,
} from "../src/updates/updates";

describe("update failure explanations", () => {
  it.each([
    ["UPDATE_DRAIN_TIMEOUT", "updateReasonDrainTimeout"],
    ["UPDATE_ROLLED_BACK", "updateReasonRollback"],
    ["UPDATE_ROLLBACK_UNAVAILABLE", "updateReasonRollbackUnavailable"],
    ["UPDATE_INSTALL_FAILED", "updateReasonInstall"],
    ["UPDATE_HEALTH_TIMEOUT", "updateReasonHealth"],
    ["UPDATE_HEALTH_FAILED", "updateReasonHealth"],
    ["UPDATE_RECOVERY_REQUIRED", "updateReasonRecovery"],
    ["UPDATE_RESTORE_FAILED", "updateReasonRecovery"],
    ["UPDATE_INTERRUPTED", "updateReasonInterrupted"],
    ["SERVER_RESTARTED", "updateReasonInterrupted"],
    ["UPDATE_JOURNAL_WRITE_FAILED", "updateReasonStorage"],
    ["UPDATE_BACKUP_FAILED", "updateReasonStorage"],
    ["UPDATE_MANIFEST_SIGNATURE_INVALID", "updateReasonVerification"],
    ["UPDATE_PACKAGE_SHA256_MISMATCH", "updateReasonVerification"],
    ["UPDATE_SIZE_MISMATCH", "updateReasonVerification"],
    ["NETWORK_ERROR", "updateReasonDownload"],
    ["UPDATE_DOWNLOAD_FAILED", "updateReasonDownload"],
    ["KELDO_UNAVAILABLE", "updateReasonDownload"],
    ["OPERATION_CANCELLED", "updateReasonGeneric"],
  ])("%s → %s", (code, key) => expect(updateExplanationKey(code)).toBe(key));
});

describe("active tab", () => {
  const transaction = { id: "t1", version: "1.1.0", phase: "ready" };
  it("shows the transaction while pending or waiting for local recovery", () => {
    expect(shownTransaction({ pending: { transaction: "t1" }, transaction })).toBe(transaction);
    expect(shownTransaction({ pending: null, transaction })).toBeNull();
    expect(shownTransaction({ pending: null, transaction: { ...transaction, phase: "reboot_required" } })?.id).toBe("t1");
  });

  it("shows ready as draining while pending; cancel only while downloading or ready", () => {
    expect(shownPhase(transaction, true)).toBe("draining");
    expect(shownPhase(transaction, false)).toBe("ready");
    expect(["downloading", "ready", "draining", "applying", "restarting"].filter(cancelOffered)).toEqual(["downloading", "ready"]);
  });

  it("lists other running updates apart from the pending one and the shown transaction's", () => {
    const operations = [
      { id: "op-pending", kind: "update", status: "running" },
      { id: "op-shown", kind: "update", status: "running", result: { transaction: "t1" } },
      { id: "op-other", kind: "update", status: "running" },
      { id: "op-done", kind: "update", status: "completed" },
      { id: "op-install", kind: "install", status: "running" },
    ];
    const status = { pending: { operation: "op-pending", transaction: "t1" }, transaction };
    expect(otherRunningUpdates(operations, status).map((o) => o.id)).toEqual(["op-other"]);
  });

  it.each([
    [{ unavailable_reason: "UPDATER_NOT_INSTALLED" }, null, "updateUnavailable"],
    [{}, { unavailable_reason: "UPDATER_NOT_INSTALLED" }, "updateUnavailable"],
    [{}, null, "loading"],
    [{}, { data: [] }, "noRelease"],
    [{}, { data: [{ version: "2.0.0" }] }, "updateAvailable"],
  ])("status %j with releases %j reads %s", (status, releases, key) => {
    expect(availabilityKey(status, releases)).toBe(key);
  });

  it.each([
    ["UPDATER_NOT_INSTALLED", "windows", "updateInstallHelpWindows"],
    ["UPDATER_SERVICE_REQUIRED", "linux", "updateInstallHelpLinux"],
    ["UPDATE_DATA_DIRECTORY_UNSUPPORTED", "darwin", "updateInstallHelp"],
    ["UPDATE_CATALOG_UNAVAILABLE", "linux", null],
  ])("%s on %s gives %s", (reason, platform, key) => expect(installHelpKey(reason, platform)).toBe(key));

  it("sizes are MiB with one fraction digit", () => {
    expect(mibText(157286400, "en")).toBe("150.0 MiB");
    expect(mibText(1572864, "de")).toBe("1,5 MiB");
  });
});

describe("history", () => {
  it("lists finished updates newest first, ties by id descending", () => {
    const operations = [
      { id: "a", kind: "update", status: "failed", created_at: 10 },
      { id: "b", kind: "update", status: "completed", created_at: 10 },
      { id: "c", kind: "update", status: "cancelled", created_at: 20 },
      { id: "d", kind: "update", status: "running", created_at: 30 },
      { id: "e", kind: "storage", status: "completed", created_at: 40 },
    ];
    expect(historyOperations(operations).map((o) => o.id)).toEqual(["c", "b", "a"]);
  });

  it.each([
    [{ status: "completed", result: { outcome: "completed" } }, "completed"],
    [{ status: "failed", result: { outcome: "recovered" } }, "recovered"],
    [{ status: "failed", result: { outcome: "reboot_required" } }, "reboot_required"],
    [{ status: "failed", phase: "applying" }, "failed"],
    [{ status: "cancelled", phase: "downloading" }, "cancelled"],
    [{ status: "completed", phase: "restarting" }, "restarting"],
    [{ status: "completed", phase: "odd" }, "downloading"],
  ])("%j reads %s", (operation, state) => expect(historyState({ id: "x", ...operation })).toBe(state));
});

describe("preferences", () => {
  const saved = { revision: 3, name: "srv", update_prereleases: false, update_drain_timeout_seconds: 600, update_health_timeout_seconds: 120 };
  it("2.5 minutes of drain are sent as 150 seconds, the rest of the record unchanged", () => {
    const draft = { ...preferencesOf(saved), drain: "2.5" };
    expect(preferencesDirty(draft, saved)).toBe(true);
    expect(settingsWithPreferences(saved, draft)).toEqual({ ...saved, update_drain_timeout_seconds: 150 });
  });

  it.each([
    ["10", healthMinutes, 600],
    ["10.01", healthMinutes, null],
    ["0.5", drainMinutes, 30],
    ["0.4", drainMinutes, null],
    ["1440", drainMinutes, 86400],
    ["", drainMinutes, null],
    ["0.0125", { min: 0, max: 1 }, 1],
  ])("%s minutes within %j give %s seconds", (minutes, bounds, seconds) => expect(secondsOf(minutes, bounds)).toBe(seconds));

  it("a record read back is not dirty; an emptied field is, and is not sent", () => {
    expect(preferencesDirty(preferencesOf(saved), saved)).toBe(false);
    const emptied = { ...preferencesOf(saved), health: "" };
    expect(preferencesDirty(emptied, saved)).toBe(true);
    expect(settingsWithPreferences(saved, emptied)).toBeNull();
  });
});

describe("polling through a restart", () => {
  let replies: Record<string, () => unknown>;
  let events: { [K in keyof PollEvents]: ReturnType<typeof vi.fn> };
  const request = vi.fn(async (path: string) => replies[path]());
  const poller = () => new UpdatePoller(request, events as unknown as PollEvents);
  const down = () => {
    throw new TypeError("Failed to fetch");
  };

  beforeEach(() => {
    vi.useFakeTimers();
    sessionStorage.clear();
    request.mockClear();
    events = {
      status: vi.fn(), releases: vi.fn(), settings: vi.fn(), reconnecting: vi.fn(), failure: vi.fn(), loginRequired: vi.fn(), finished: vi.fn(),
    };
    replies = { "/updates": () => ({ pending: null, transaction: null }), "/releases": () => ({ data: [] }), "/settings": () => ({ revision: 1 }) };
  });
  afterEach(() => vi.useRealTimers());

  it("keeps polling every 2 s while the server is down, then resumes", async () => {
    sessionStorage.setItem(updatePendingKey, "t1");
    replies["/updates"] = down;
    const p = poller();
    p.start();
    await vi.advanceTimersByTimeAsync(pollIntervalMs * 2);
    expect(events.reconnecting).toHaveBeenCalledWith(true);
    expect(events.failure).not.toHaveBeenCalled();
    expect(request.mock.calls.filter(([path]) => path === "/updates")).toHaveLength(3);
    replies["/updates"] = () => ({ pending: { transaction: "t1" }, transaction: { id: "t1", phase: "restarting" } });
    await vi.advanceTimersByTimeAsync(pollIntervalMs);
    expect(events.reconnecting).toHaveBeenLastCalledWith(false);
    expect(events.releases).toHaveBeenCalled();
    p.stop();
  });

  it("after a reload, the stored update finishing switches to history once and clears the id", async () => {
    sessionStorage.setItem(updatePendingKey, "t1");
    replies["/updates"] = () => ({ pending: null, transaction: { id: "t1", phase: "completed" } });
    const p = poller();
    p.start();
    await vi.advanceTimersByTimeAsync(pollIntervalMs * 3);
    expect(events.finished).toHaveBeenCalledTimes(1);
    expect(sessionStorage.getItem(updatePendingKey)).toBeNull();
    p.stop();
  });

  it("a finished transaction nobody followed changes nothing; a pending one is followed in memory only", async () => {
    replies["/updates"] = () => ({ pending: { transaction: "t2" }, transaction: { id: "t2", phase: "downloading" } });
    const p = poller();
    p.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(sessionStorage.getItem(updatePendingKey)).toBeNull();
    replies["/updates"] = () => ({ pending: null, transaction: { id: "t2", phase: "failed" } });
    await vi.advanceTimersByTimeAsync(pollIntervalMs);
    expect(events.finished).toHaveBeenCalledTimes(1);
    replies["/updates"] = () => ({ pending: null, transaction: { id: "old", phase: "completed" } });
    await vi.advanceTimersByTimeAsync(pollIntervalMs);
    expect(events.finished).toHaveBeenCalledTimes(1);
    p.stop();
  });

  it("a 401 sends to sign-in; a releases failure is the page's error while settings still arrive", async () => {
    replies["/releases"] = () => {
      throw new ApiFailure("STORAGE_UNAVAILABLE", 500);
    };
    const p = poller();
    p.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(events.failure).toHaveBeenCalledWith(expect.objectContaining({ code: "STORAGE_UNAVAILABLE" }));
    expect(events.settings).toHaveBeenCalled();
    replies["/updates"] = () => {
      throw new ApiFailure("ACCESS_DENIED", 401, "sign-in");
    };
    await vi.advanceTimersByTimeAsync(pollIntervalMs);
    expect(events.loginRequired).toHaveBeenCalledTimes(1);
    expect(events.reconnecting).not.toHaveBeenCalledWith(true);
    p.stop();
  });

  it("reads releases answering 503 as unavailable, asks for them less and less often, and again at once after an update starts", async () => {
    replies["/releases"] = () => {
      throw new ApiFailure("UPDATE_URL_REFUSED", 503);
    };
    const asked = () => request.mock.calls.filter(([path]) => path === "/releases").length;
    const p = poller();
    p.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(events.releases).toHaveBeenCalledWith({ data: [], unavailable_reason: "UPDATE_URL_REFUSED" });
    expect(events.failure).not.toHaveBeenCalled();
    // Asked at 0, 2, 6, 14, 30 s: five times in a minute, against 31 at a fixed 2 s.
    await vi.advanceTimersByTimeAsync(60_000);
    expect(asked()).toBe(5);
    expect(request.mock.calls.filter(([path]) => path === "/updates").length).toBe(31);
    // The wait stops growing at a minute.
    await vi.advanceTimersByTimeAsync(10 * 60_000);
    expect(asked()).toBeGreaterThanOrEqual(14);
    expect(asked()).toBeLessThanOrEqual(15);
    p.follow("t9");
    await vi.advanceTimersByTimeAsync(pollIntervalMs);
    const afterFollow = asked();
    replies["/releases"] = () => ({ data: [{ version: "1.0.5" }] });
    await vi.advanceTimersByTimeAsync(pollIntervalMs * 2);
    expect(asked()).toBeGreaterThan(afterFollow);
    expect(events.releases).toHaveBeenLastCalledWith({ data: [{ version: "1.0.5" }] });
    expect(events.failure).not.toHaveBeenCalled();
    p.stop();
  });

  it("skips a poll while the previous one runs, and stops with the page", async () => {
    let answer: (value: unknown) => void = () => {};
    replies["/updates"] = () => new Promise((resolve) => (answer = resolve));
    const p = poller();
    p.start();
    await vi.advanceTimersByTimeAsync(pollIntervalMs * 3);
    expect(request).toHaveBeenCalledTimes(1);
    p.stop();
    answer({ pending: null, transaction: null });
    await vi.advanceTimersByTimeAsync(pollIntervalMs * 2);
    expect(events.status).not.toHaveBeenCalled();
    expect(request).toHaveBeenCalledTimes(1);
  });
});
