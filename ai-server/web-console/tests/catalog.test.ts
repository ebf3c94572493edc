import { describe, expect, it } from "vitest";
import english from "../src/locales/en.json";
import {
  adviceHeading, adviceTextKey, catalogFailureKey, downloadAlert, durationText, engineState, hubDownloads, installBody, isRepositoryId,
  lastFailureKey, listingOf, lowRam, offerButton, offersOfFilter, progressFigures, progressStateKey, qualificationDetails, reasonKey, retryNote, roleKey,
  shownFilter, transferPace, unavailableKey, unfinishedInstall, withSample, type Offer, componentLabel, notOfferedOf, capacityBasisKey } from "../src/screens/catalog";
import { installsUnderWay } from "../src/screens/installs";

const offer = (id: string, tier: string | null): Offer => ({ id, kind: "model", model_info: { tier } });
const offers = [offer("a", "mini"), offer("b", "medium"), offer("c", "medium"), offer("d", null)];

describe("class filter", () => {
  it.each([
    ["follows the recommended class", null, "medium", offers, "medium"],
    ["stays on all without a recommendation", null, null, offers, "all"],
    ["ignores an unknown class", null, "huge", offers, "all"],
    ["stays on all when no offer carries a class", null, "medium", [offer("d", null)], "all"],
    ["keeps the administrator's all", "all", "medium", offers, "all"],
    ["keeps the administrator's class", "mini", "medium", offers, "mini"],
  ] as const)("%s", (_, chosen, recommended, list, shown) => {
    expect(shownFilter(chosen, recommended, [...list])).toBe(shown);
  });

  it("lists the offers of the chosen class, or all", () => {
    expect(offersOfFilter(offers, "medium").map((o) => o.id)).toEqual(["b", "c"]);
    expect(offersOfFilter(offers, "advanced")).toEqual([]);
    expect(offersOfFilter(offers, "all")).toHaveLength(4);
  });
});

describe("advice", () => {
  it.each([
    [{ tier: "medium", basis: "gpu" }, true, { key: "mc.recommended", className: "Medium" }, "mc.gpuAdvice"],
    [{ tier: "basic", basis: "shared_ram_table" }, true, { key: "mc.recommended", className: "Basic" }, "hw.sharedAdvice"],
    [{ tier: null, basis: "shared_ram_table" }, true, { key: "hw.sharedNoClass" }, "hw.sharedAdvice"],
    [{ tier: null, basis: "cpu" }, true, { key: "mc.cpuAdvice" }, "mc.cpuExplanation"],
    [{ tier: null, basis: "unknown" }, true, { key: "mc.unknownAdvice" }, "mc.unknownExplanation"],
    [undefined, false, { key: "loading" }, "mc.unknownExplanation"],
  ])("%j", (recommendation, known, heading, text) => {
    expect(adviceHeading(recommendation, known)).toEqual(heading);
    expect(adviceTextKey(recommendation)).toBe(text);
  });

  it("warns of low RAM only when both figures are known", () => {
    const o: Offer = { id: "a", model_info: { minimum_ram_bytes: 16 } };
    expect(lowRam(o, 8)).toBe(true);
    expect(lowRam(o, 16)).toBe(false);
    expect(lowRam(o, undefined)).toBe(false);
    expect(lowRam({ id: "b" }, 8)).toBe(false);
  });
});

describe("offer buttons and followed installs", () => {
  const op = (id: string, status: string, created_at: number, target = "a") => ({ id, kind: "install", target, status, created_at });

  it.each([
    ["no operation", [], null],
    ["a running one", [op("1", "running", 5)], "1"],
    ["newer completed, older failed", [op("old", "failed", 1), op("new", "completed", 2)], null],
    ["newer failed, older completed", [op("old", "completed", 1), op("new", "failed", 2)], "new"],
    ["another offer's", [op("1", "running", 5, "b")], null],
    ["another kind", [{ ...op("1", "running", 5), kind: "calibration" }], null],
  ])("%s", (_, operations, followed) => {
    expect(unfinishedInstall(operations, "a")?.id ?? null).toBe(followed);
  });

  it.each([
    ["installed", [{ id: "a" }], [], "mc.alreadyInstalled"],
    ["installed wins over a running install", [{ id: "a" }], [op("1", "running", 1)], "mc.alreadyInstalled"],
    ["followed", [], [op("1", "failed", 1)], "mc.follow"],
    ["neither", [{ id: "z" }], [], "download"],
  ])("%s", (_, installed, operations, key) => {
    expect(offerButton(offer("a", "mini"), installed, operations)).toBe(key);
  });
});

describe("plans", () => {
  it.each([
    ["ENGINE_OFFER_MISSING", "mc.engineMissing"], ["INSTALLATION_SPACE_REQUIRED", "mc.spaceRequired"],
    ["ALREADY_INSTALLED", "installed"], ["PLATFORM_MISMATCH", "mc.platformMismatch"], ["SOMETHING_NEW", "mc.planChanged"], [null, "mc.planChanged"],
  ])("reason %s reads %s", (reason, key) => {
    expect(reasonKey(reason)).toBe(key);
  });

  it.each([
    ["engine", "engine"], ["engine_staging", "engine"], ["model", "model"], ["models", "model"], ["download_cache", "mc.downloadCache"],
  ])("role %s reads %s", (role, key) => {
    expect(roleKey(role)).toBe(key);
  });

  it("names the engine only when the plan has a model", () => {
    expect(installBody({ offer: { id: "o" }, model: { id: "o" }, engine: { id: "e" }, plan_token: "t" }, "o"))
      .toEqual({ offer: "o", plan_token: "t", engine: "e" });
    expect(installBody({ offer: { id: "o" }, model: null, engine: { id: "e" }, plan_token: "t" }, "o")).toEqual({ offer: "o", plan_token: "t" });
  });

  it.each([
    ["INSTALLATION_PLAN_CHANGED", { key: "mc.planChanged", showCode: true }],
    ["INSTALLATION_SPACE_REQUIRED", { key: "mc.spaceExhausted", showCode: false }],
    ["STORAGE_SPACE_EXHAUSTED", { key: "mc.spaceExhausted", showCode: false }],
    ["NETWORK_ERROR", { key: "error", showCode: true }],
  ])("a failed call with %s", (code, alert) => {
    expect(downloadAlert(code)).toEqual(alert);
  });
});

describe("install progress", () => {
  it.each([
    [{ status: "failed" }, "error"],
    [{ status: "completed" }, "mc.completed"],
    [{ status: "cancelled" }, "mc.cancelled"],
    [{ status: "running", phase: "downloading", cancelled: true }, "mc.cancelling"],
    [{ status: "running", phase: "downloading" }, "mc.downloading"],
    [{ status: "running", phase: "publishing" }, "mc.publishing"],
    [{ status: "running", phase: "unpacking" }, "mc.preparing"],
    [{ status: "running", phase: null }, "mc.preparing"],
  ])("%j reads %s", (operation, key) => {
    expect(progressStateKey({ id: "1", ...operation })).toBe(key);
  });

  it.each([
    [0, 0, { max: 1, value: 0, percent: 0 }],
    [50, 200, { max: 200, value: 50, percent: 25 }],
    [300, 200, { max: 200, value: 200, percent: 100 }],
    [undefined, undefined, { max: 1, value: 0, percent: 0 }],
  ])("%s of %s bytes", (bytes, total, figures) => {
    expect(progressFigures(bytes, total)).toEqual(figures);
  });
});

// Which attempt comes, when and why: the reason's sentence by the code and, for a failure of the
// files' host, its status; the time left by the server's time of the attempt.
describe("a download tried again", () => {
  const retried = (retry: Record<string, unknown> | null, status = "running") => ({ status, retry });
  const at = (reason: string, http_status: number | null, next_attempt_at = 1030) =>
    retried({ attempt: 3, attempts: 5, reason, http_status, next_attempt_at });

  it.each([
    ["DOWNLOAD_FAILED", 503, "mc.retryHostError"],
    ["DOWNLOAD_FAILED", null, "mc.retryCut"],
    ["DOWNLOAD_TIMEOUT", null, "mc.retryStalled"],
    ["HUB_RATE_LIMITED", 429, "mc.retryRateLimited"],
    ["ENGINE_RELEASES_RATE_LIMITED", 403, "mc.retryRateLimited"],
    ["SOMETHING_NEW", null, "mc.retryOther"],
  ])("%s (HTTP %s) reads %s", (reason, status, key) => {
    expect(retryNote(at(reason, status), 1000)).toEqual({
      key: "mc.retryIn", attempt: 3, attempts: 5, seconds: 30, reasonKey: key, code: reason, status,
    });
  });

  it.each([
    [1000, "mc.retryIn", 30],
    [1029.2, "mc.retryIn", 1],
    [1030, "mc.retryNow", 0],
    [1090, "mc.retryNow", 0],
  ])("at %s: %s, %s s left", (now, key, seconds) => {
    expect(retryNote(at("DOWNLOAD_FAILED", null), now)).toMatchObject({ key, seconds });
  });

  it("says nothing while nothing is tried again, or once the installation ended", () => {
    expect(retryNote(retried(null), 1000)).toBeNull();
    expect(retryNote({ status: "running" }, 1000)).toBeNull();
    expect(retryNote({ ...at("DOWNLOAD_FAILED", 503), status: "failed" }, 1000)).toBeNull();
  });
});

// The overview's and My models' list: what runs, and what a stop of the server left for a Retry.
describe("installations under way", () => {
  const op = (id: string, target: string, status: string, error: string | null, created_at: number) =>
    ({ id, kind: "install", target, status, error, created_at });
  it("holds the running ones and the newest interrupted one of an offer not installed since, oldest first", () => {
    const operations = [
      op("run", "a", "running", null, 40),
      op("old-stop", "b", "failed", "SERVER_RESTARTED", 10),
      op("crash", "b", "failed", "SERVER_ENDED_UNCLEANLY", 20),
      op("retried-after", "c", "failed", "SERVER_STOPPING", 5),
      op("retry", "c", "failed", "DOWNLOAD_FAILED", 30),
      op("done-since", "d", "failed", "SERVER_RESTARTED", 1),
      op("cancelled", "e", "cancelled", "OPERATION_CANCELLED", 2),
      { id: "storage", kind: "storage", target: "components", status: "running", created_at: 3 },
    ];
    expect(installsUnderWay(operations, [{ id: "d" }]).map((o) => o.id)).toEqual(["crash", "run"]);
  });
});

describe("qualification details", () => {
  it("reads telemetry, limits and the explicit profile", () => {
    const details = qualificationDetails({
      id: "a",
      model_info: {
        qualification: {
          capabilities: { contextLength: 8192 },
          memory: { method: "process-telemetry-v1", processLimitBytes: 10, observedPeakProcessVramBytes: 5, observedPeakProcessRamBytes: 6,
            physicalTargetDeviceTested: false },
          qualityAcceptance: { limitations: ["no vision"] },
          requestProfile: { temperature: 0 },
        },
        evidence_documents: { measurements: { environment: { dedicatedVramBytes: 12 } } },
      },
    });
    expect(details).toEqual({
      contextLength: 8192,
      telemetry: { processLimit: 10, peakVram: 5, peakRam: 6, hostVram: 12, physicalUnproven: true },
      limitations: ["no vision"],
      explicitProfile: true,
    });
  });

  it("shows no telemetry for another method and nothing without a qualification", () => {
    expect(qualificationDetails({ id: "a", model_info: { qualification: { memory: { method: "estimate" } } } })).toMatchObject({
      telemetry: null, limitations: null, explicitProfile: false,
    });
    expect(qualificationDetails({ id: "a", model_info: {} })).toBeNull();
  });
});

describe("the public catalog's listing", () => {
  it("reads the listing's search, repositories and reasons, and nothing of a malformed one", () => {
    const listing = listingOf({
      listing: {
        source: "public",
        search: "qwen",
        repositories: ["me/a-GGUF", 7],
        unavailable: [
          { repository: "me/a-GGUF", code: "HUB_REPOSITORY_NOT_FOUND", retry_at: null, detail: null },
          { repository: "ggml-org/llama.cpp", code: "ENGINE_RELEASES_RATE_LIMITED", retry_at: 1750003000 },
          { repository: "city96/FLUX.1-dev-gguf", code: "MODEL_NOT_CHAT", retry_at: null, detail: "flux" },
          { repository: 1, code: "X" },
        ],
        hub_list: { code: "HUB_RATE_LIMITED", retry_at: 1750000300, listed_at: 1750000000 },
      },
    });
    expect(listing).toEqual({
      source: "public",
      search: "qwen",
      repositories: ["me/a-GGUF"],
      unavailable: [
        { repository: "me/a-GGUF", code: "HUB_REPOSITORY_NOT_FOUND", retryAt: null, detail: null },
        { repository: "ggml-org/llama.cpp", code: "ENGINE_RELEASES_RATE_LIMITED", retryAt: 1750003000, detail: null },
        { repository: "city96/FLUX.1-dev-gguf", code: "MODEL_NOT_CHAT", retryAt: null, detail: "flux" },
      ],
      hubList: { code: "HUB_RATE_LIMITED", retryAt: 1750000300, listedAt: 1750000000 },
    });
    // The not offered: the release list aside, each marked when the administrator added it.
    expect(notOfferedOf(listing).map((u) => [u.repository, u.added])).toEqual([["me/a-GGUF", true], ["city96/FLUX.1-dev-gguf", false]]);
    expect(listingOf(undefined)).toEqual({ source: null, search: null, repositories: [], unavailable: [], hubList: null });
    expect(listingOf({ listing: { hub_list: { retry_at: 5 } } }).hubList).toBeNull();
  });

  it.each([
    ["linked_download", "mc.capacityLinked"],
    ["copied_download", "mc.capacityCopied"],
    ["unpacked_package", "mc.capacityPolicy"],
    [undefined, "mc.capacityPolicy"],
  ])("words the budget's basis %s as %s", (basis, key) => {
    expect(capacityBasisKey(basis)).toBe(key);
    expect((english as Record<string, string>)[`ui.${key}`]).toBeTruthy();
  });

  it.each([
    ["Qwen/Qwen2.5-0.5B-Instruct-GGUF", true],
    ["unsloth/gpt-oss-20b-GGUF", true],
    ["owner/", false],
    ["a/b/c", false],
    ["-a/b", false],
    ["a/b--c", false],
    ["a b/c", false],
    ["https://hub/a/b", false],
  ])("repository %s is %s", (id, valid) => {
    expect(isRepositoryId(id)).toBe(valid);
  });

  // Each source named for what it is: the release list is not the hub.
  const texts = english as Record<string, string>;
  it.each([
    ["HUB_REPOSITORY_GATED", "mc.repositoryGated"],
    ["HUB_REPOSITORY_NOT_FOUND", "mc.repositoryNotFound"],
    ["HUB_TOKEN_REFUSED", "mc.tokenRefused"],
    ["MODEL_NOT_CHAT", "mc.modelNotChat"],
    ["HUB_RATE_LIMITED", "mc.hubRateLimited"],
    ["HUB_UNAVAILABLE", "mc.hubUnreachable"],
    ["HUB_REFUSED", "mc.hubRefused"],
    ["INVALID_HUB_LISTING", "mc.hubRefused"],
    ["ENGINE_RELEASES_RATE_LIMITED", "mc.releasesRateLimited"],
    ["ENGINE_RELEASES_UNAVAILABLE", "mc.releasesUnreachable"],
    ["ENGINE_RELEASES_REFUSED", "mc.releasesRefused"],
    ["ENGINE_RELEASES_TOKEN_REFUSED", "mc.releasesTokenRefused"],
    ["CATALOG_REPOSITORY_LIMIT", "mc.repositoryLimit"],
    ["HUB_REPOSITORY_TOO_LARGE", "mc.repositoryTooLarge"],
    ["MODEL_UNCHECKED", "mc.modelUnchecked"],
    ["DOWNLOAD_FAILED", "mc.downloadFailedWhy"],
    ["INTEGRITY_FAILED", "mc.integrityFailedWhy"],
    ["ENGINE_CANNOT_RUN", "mc.engineCannotRunWhy"],
  ])("says %s as %s", (code, key) => {
    expect(catalogFailureKey(code)).toBe(key);
    expect(texts[`ui.${key}`], key).toBeTruthy();
  });

  it("names why a repository or the engine gave no offer", () => {
    expect(unavailableKey("ENGINE_DIGEST_MISSING")).toBe("mc.engineDigestMissing");
    expect(unavailableKey("ENGINE_RELEASES_RATE_LIMITED")).toBe("mc.releasesRateLimited");
    expect(unavailableKey("HUB_NO_GGUF_FILES")).toBe("mc.repositoryNoFiles");
    expect(catalogFailureKey("SOMETHING_ELSE")).toBeNull();
  });

  it("says of the engine why the release list gave none, when it is asked again, and what serves meanwhile", () => {
    const listing = listingOf({
      listing: { unavailable: [{ repository: "ggml-org/llama.cpp", code: "ENGINE_RELEASES_RATE_LIMITED", retry_at: 1750003000 }] },
    });
    expect(engineState(listing, [{ id: "llama.cpp-b6500", kind: "engine" }])).toEqual({
      key: "mc.releasesRateLimited", retryAt: 1750003000, meanwhileKey: "mc.engineMeanwhile",
    });
    expect(engineState(listing, [{ id: "m", kind: "model" }])?.meanwhileKey).toBe("mc.engineNone");
    expect(engineState(listingOf({ listing: { unavailable: [] } }), [])).toBeNull();
    // No build for this machine: no wait helps, an engine of one's own does.
    const noBuild = listingOf({ listing: { unavailable: [{ repository: "ggml-org/llama.cpp", code: "ENGINE_ASSET_MISSING" }] } });
    expect(engineState(noBuild, [{ id: "m", kind: "model" }])).toEqual({ key: "mc.engineAssetMissing", retryAt: null, meanwhileKey: "mc.ownEngine" });
  });

  it("gives an offer the reason of its newest installation when that one failed", () => {
    const failed = { id: "1", kind: "install", target: "o", status: "failed", error: "DOWNLOAD_FAILED", created_at: 2 };
    expect(lastFailureKey([failed], "o")).toBe("mc.downloadFailedWhy");
    expect(lastFailureKey([failed, { ...failed, id: "2", status: "running", created_at: 3 }], "o")).toBeNull();
    expect(lastFailureKey([{ ...failed, error: "OPERATION_CANCELLED" }], "o")).toBeNull();
    expect(lastFailureKey([failed], "other")).toBeNull();
  });

  it("counts the hub's downloads only from the hub's own provenance", () => {
    const withDownloads = (documents: unknown): Offer => ({ id: "o", model_info: { evidence_documents: documents } });
    expect(hubDownloads(withDownloads({ provenance: { source: "hub", downloads: 9123 } }))).toBe(9123);
    expect(hubDownloads(withDownloads({ provenance: { source: "hub", downloads: null } }))).toBeNull();
    expect(hubDownloads(withDownloads({ provenance: { downloads: 5 } }))).toBeNull();
    expect(hubDownloads(withDownloads(undefined))).toBeNull();
  });
});

describe("a download's pace", () => {
  it("is the bytes a second over the samples, and the time the rest takes at it", () => {
    expect(transferPace([{ at: 0, bytes: 0 }, { at: 4000, bytes: 8 * 1048576 }], 20 * 1048576)).toEqual({ rate: 2 * 1048576, left: 6 });
    // Not yet moving, or not long enough to tell.
    expect(transferPace([{ at: 0, bytes: 5 }, { at: 3000, bytes: 5 }], 10)).toBeNull();
    expect(transferPace([{ at: 0, bytes: 0 }, { at: 500, bytes: 5 }], 10)).toBeNull();
    expect(transferPace([{ at: 0, bytes: 0 }], 10)).toBeNull();
  });

  it("is taken over the last ten seconds: an older sample goes as a new one comes", () => {
    const samples = [{ at: 0, bytes: 0 }, { at: 5000, bytes: 1 }];
    expect(withSample(samples, 10_000, 2)).toEqual([...samples, { at: 10_000, bytes: 2 }]);
    expect(withSample(samples, 12_000, 3)).toEqual([{ at: 5000, bytes: 1 }, { at: 12_000, bytes: 3 }]);
  });

  it.each([
    [0.2, "1 s"],
    [59, "59 s"],
    [61, "1 min 1 s"],
    [3599, "59 min 59 s"],
    [3720, "1 h 2 min"],
  ])("%s seconds left read %s", (seconds, text) => {
    expect(durationText(seconds, String)).toBe(text);
  });
});

// The plan names an engine once: a release's name that holds its version does not say it twice.
describe("a component's label", () => {
  it.each([
    [{ id: "e", name: "llama.cpp b6500", version: "b6500" }, "llama.cpp b6500"],
    [{ id: "e", name: "Engine", version: "2.1" }, "Engine 2.1"],
    [{ id: "e-id", version: "1" }, "e-id 1"],
    [{ id: "e", name: "Engine" }, "Engine"],
  ])("%j reads %j", (component, label) => {
    expect(componentLabel(component)).toBe(label);
  });
});
