import { describe, expect, it } from "vitest";
import {
  backendText, capabilitiesText, compatibleEngines, engineThreads, contextLimit, dialogErrorKey, displayName, editedBackend, engineInUse, engineSupports, findOperation,
  filesText, sizeText, initialGpuChoice, needsCompletion, profileDraft, sizeBytes, tierText, wholeNumberIn, withCalibration, type Component, type Profile,
} from "../src/screens/models";
import { makeTexts } from "../src/frame/texts";

const base: Profile = { revision: 3, engine: "e1", backend: "auto", device: null, gpu_layers: 999, context: 4096, threads: 0, batch: 512 };

describe("profile draft", () => {
  it.each([
    ["no settings, cuda at 40", { backend: "cuda", gpu_layers: 40 }, { mode: "custom", layers: 40 }, { mode: "maximum", layers: 999 }],
    ["no settings, vulkan at 12", { backend: "vulkan", gpu_layers: 12 }, { mode: "maximum", layers: 999 }, { mode: "custom", layers: 12 }],
    ["no settings, cuda at 999", { backend: "cuda", gpu_layers: 999 }, { mode: "maximum", layers: 999 }, { mode: "maximum", layers: 999 }],
    ["no settings, auto at 40", { backend: "auto", gpu_layers: 40 }, { mode: "maximum", layers: 999 }, { mode: "maximum", layers: 999 }],
    ["settings kept", { backend: "cuda", gpu_layers: 40, gpu_settings: { cuda: { mode: "custom", layers: 7 }, vulkan: { mode: "maximum", layers: 999 } } },
      { mode: "custom", layers: 7 }, { mode: "maximum", layers: 999 }],
    ["an absent entry counts as maximum", { gpu_settings: { vulkan: { mode: "custom", layers: 5 } } },
      { mode: "maximum", layers: 999 }, { mode: "custom", layers: 5 }],
  ] as const)("%s", (_, change, cuda, vulkan) => {
    const draft = profileDraft({ ...base, ...(change as Partial<Profile>) });
    expect(draft.gpu_settings).toEqual({ cuda, vulkan });
    expect(draft.revision).toBe(3);
  });

  it("edits the backend itself, or under auto the chosen one, first Vulkan only for a Vulkan profile", () => {
    expect(editedBackend("cuda", "vulkan")).toBe("cuda");
    expect(editedBackend("vulkan", "cuda")).toBe("vulkan");
    expect(editedBackend("auto", "vulkan")).toBe("vulkan");
    expect(editedBackend("cpu", "cuda")).toBe("cuda");
    expect(initialGpuChoice({ ...base, backend: "vulkan" })).toBe("vulkan");
    expect(initialGpuChoice({ ...base, backend: "auto" })).toBe("cuda");
  });

  it("takes a calibration result into the draft's entry of its backend only", () => {
    const draft = profileDraft({ ...base, backend: "auto" });
    const calibrated = withCalibration(draft, { gpu_layers: 33, backend: "vulkan", context: 4096 });
    expect(calibrated.gpu_settings.vulkan).toEqual({ mode: "custom", layers: 33 });
    expect(calibrated.gpu_settings.cuda).toEqual({ mode: "maximum", layers: 999 });
    expect(draft.gpu_settings.vulkan).toEqual({ mode: "maximum", layers: 999 });
    expect(withCalibration(draft, { backend: "cpu", gpu_layers: 3 })).toBe(draft);
    expect(withCalibration(draft, null)).toBe(draft);
  });
});

describe("engine support", () => {
  const keldo = (paths: string[], backend = "cuda"): Component =>
    ({ id: "e", kind: "engine", backend, distribution: "keldo-engine", artifacts: paths.map((path) => ({ path, bytes: 1 })) });
  it.each([
    ["its own backend", keldo([]), "cuda", true],
    ["the Vulkan runtime in its .dll form", keldo(["runtime/ggml-vulkan.dll"]), "vulkan", true],
    ["the Vulkan runtime in its .so form", keldo(["runtime/libggml-vulkan.so"]), "vulkan", true],
    ["no runtime library", keldo(["runtime/ggml-cuda.dll"]), "vulkan", false],
    ["a library under another folder", keldo(["lib/ggml-vulkan.dll"]), "vulkan", false],
    ["another distribution", { ...keldo(["runtime/ggml-vulkan.dll"]), distribution: "other" }, "vulkan", false],
    ["no engine", undefined, "cuda", false],
  ] as const)("%s", (_, engine, backend, supported) => {
    expect(engineSupports(engine, backend)).toBe(supported);
  });

  it("offers only installed engines the model names as compatible", () => {
    const engines = [{ id: "a", kind: "engine" }, { id: "b", kind: "engine" }];
    expect(compatibleEngines({ id: "m", compatible_engines: ["b", "gone"] }, engines).map((e) => e.id)).toEqual(["b"]);
  });
});

describe("installed cards", () => {
  it("keeps an engine named by any profile from being removed, and frees it once none names it", () => {
    const reply = { profiles: { m1: { ...base, engine: "e1" } }, effective_profiles: { m2: { ...base, engine: "e2" } } };
    expect(engineInUse(reply, "e1")).toBe(true);
    expect(engineInUse(reply, "e2")).toBe(true);
    expect(engineInUse(reply, "e3")).toBe(false);
    expect(engineInUse({ profiles: {}, effective_profiles: { m2: { ...base, engine: "e9" } } }, "e2")).toBe(false);
  });

  it.each([
    [undefined, "—"], [{ ...base, backend: "auto" }, "Auto"], [{ ...base, backend: "cuda" }, "CUDA"], [{ ...base, backend: "cpu" }, "CPU"],
  ] as const)("backend of %j reads %s", (profile, text) => {
    expect(backendText(profile)).toBe(text);
  });

  it.each([
    [{ ...base, threads: 6 }, { automatic_threads: 2 }, { count: 6, automatic: false }],
    [{ ...base, threads: 0 }, { automatic_threads: 2 }, { count: 2, automatic: true }],
    [{ ...base, threads: 0 }, {}, { count: null, automatic: true }],
  ] as const)("threads of %j under %j", (profile, reply, threads) => {
    expect(engineThreads(profile, reply)).toEqual(threads);
  });

  it("names, sizes and tiers a model", () => {
    const model: Component = { id: "m1", name: "Basic", model_info: { model_id: "org/basic", tier: "basic" },
      artifacts: [{ path: "a", bytes: 1024 ** 3 }, { path: "b", bytes: 512 * 1024 ** 2 }, { path: "c" }] };
    expect(displayName(model)).toBe("org/basic");
    expect(displayName({ id: "m2", name: "Other" })).toBe("Other");
    expect(sizeBytes(model)).toBe(1.5 * 1024 ** 3);
    expect(tierText("medium")).toBe("Medium");
    expect(tierText(null)).toBeNull();
  });

  it.each([
    [{ distribution: "keldo-files", model_info: {} }, true],
    [{ distribution: "keldo-files", model_info: null }, true],
    [{ distribution: "keldo-files", model_info: { maximum_context: 8192 } }, false],
    [{ distribution: "local", model_info: {} }, false],
  ])("%j needs completing: %s", (model, expected) => {
    expect(needsCompletion({ id: "m", ...model })).toBe(expected);
  });

  // A card says only what is known of its files, and a small file never reads 0.
  it.each([
    [{ quantization: "Q4_K_M" }, [1.5 * 1024 ** 3], "Q4_K_M · 1.5 GiB"],
    [{ quantization: null }, [4.25 * 1024 ** 3], "4.25 GiB"],
    [{ quantization: "Q8_0" }, [], "Q8_0"],
    [{ quantization: " " }, [30], "< 0.01 MiB"],
    [{}, [25 * 1024 ** 2], "25 MiB"],
    [null, [], null],
  ])("files %j of %j bytes read %j", (info, bytes, text) => {
    const artifacts = bytes.map((size, i) => ({ path: String(i), bytes: size }));
    expect(filesText({ id: "m", model_info: info, artifacts }, "en")).toBe(text);
  });

  // Every size below a GiB in MiB, as the card writes it: no "0 GiB" or "0.06 GiB" beside a card's "60 MiB".
  it.each([
    [60 * 1024 ** 2, "60 MiB"],
    [0.06 * 1024 ** 3, "61.4 MiB"],
    [1023 * 1024 ** 2, "1,023 MiB"],
    [1024 ** 3, "1 GiB"],
    [0, "0 MiB"],
    [100, "< 0.01 MiB"],
    [undefined, "—"],
  ])("a size of %j bytes reads %j", (bytes, text) => {
    expect(sizeText(bytes, "en")).toBe(text);
  });

  it("writes the numbers of a card in its language, the small file's bound too", () => {
    const file = (bytes: number) => ({ id: "m", artifacts: [{ path: "f", bytes }] });
    expect(filesText(file(30), "de")).toBe("< 0,01 MiB");
    expect(filesText(file(1.5 * 1024 ** 3), "de")).toBe("1,5 GiB");
  });

  it("lists a model's capabilities in the page's words, one the console has none for as it is", () => {
    const t = makeTexts("de").t;
    expect(capabilitiesText({ id: "m", capabilities: ["text", "json_schema", "vision", "audio"] }, t)).toBe("Text, Strukturierte Ausgabe, Bildverständnis, audio");
    expect(capabilitiesText({ id: "m", capabilities: [] }, t)).toBeNull();
    expect(capabilitiesText({ id: "m" }, t)).toBeNull();
  });

  it("bounds the context by the model maximum, else its context", () => {
    expect(contextLimit({ id: "m", model_info: { maximum_context: 8192 }, context: 4096 })).toBe(8192);
    expect(contextLimit({ id: "m", context: 4096 })).toBe(4096);
    expect(contextLimit({ id: "m" })).toBeNull();
  });
});

describe("dialog inputs and failures", () => {
  it.each([
    ["40", 0, 999, 40], ["0", 0, 999, 0], ["999", 0, 999, 999], ["1000", 0, 999, null], ["-1", 0, 999, null],
    ["4.5", 0, 999, null], ["", 0, 999, null], ["1e2", 0, 999, null], ["0", 1, 512, null], ["512", 1, 512, 512],
  ])("%s within %i..%i is %s", (text, low, high, value) => {
    expect(wholeNumberIn(text, low, high)).toBe(value);
  });

  it.each([
    ["CALIBRATION_INCONCLUSIVE", "cfg.inconclusive"], ["CALIBRATION_ENGINE_FAILED", "cfg.inconclusive"],
    ["INVALID_PROFILE", "error"], ["NETWORK_ERROR", "error"],
  ])("%s shows %s", (code, key) => {
    expect(dialogErrorKey(code)).toBe(key);
  });

  it("finds the followed operation or reports it gone", () => {
    expect(findOperation({ data: [{ id: "a", status: "running" }] }, "a")).toEqual({ id: "a", status: "running" });
    expect(findOperation({ data: [] }, "a")).toBe("UNKNOWN_OPERATION");
    expect(findOperation({}, "a")).toBe("UNKNOWN_OPERATION");
  });
});
