import { describe, expect, it } from "vitest";
import {
  chartSlots, chartTop, chartWindow, chartX, chartY, gib, gibAmount, gibText, isolatedSlots, lineRuns, slotAfterKey, slotAtPointer, slotCount,
  type History,
} from "../src/screens/resourceChart";
import { acceleratorStateKey, acceleratorsOf, cpuStateKey, deviceMetric, missingAcceleratorKey, selectedGpu } from "../src/screens/resources";

const end = 1_797_400_800; // a whole minute
const start = end - 28_800;
const point = (at: number, average: number, maximum = average) => ({ at, metrics: { cpu_percent: { average, maximum } } });

describe("history window and slots", () => {
  it("takes the reply's end, else the current whole second", () => {
    expect(chartWindow({ to: end }, 0)).toEqual({ start, end });
    expect(chartWindow(null, end * 1000 + 999)).toEqual({ start, end });
  });

  it.each([
    ["whole minutes", end, 481, start],
    ["30 seconds past a minute", end + 30, 481, start],
  ])("%s gives 481 slots aligned to whole minutes", (_, to, count, first) => {
    const w = chartWindow({ to }, 0);
    const slots = chartSlots({ to, points: [] }, "cpu_percent", w.start, w.end);
    expect(slots).toHaveLength(count);
    expect(slots[0].at).toBe(first);
    expect(slots.every((s) => s.at % 60 === 0)).toBe(true);
  });

  it.each([
    [0, 1], [59, 1], [60, 2], [28_800, 481], [100_000, 481],
  ])("a span of %i seconds gives %i slots", (span, n) => {
    expect(slotCount(0, span)).toBe(n);
  });

  it("takes only points exactly at a slot's time, inside the window", () => {
    const history: History = {
      to: end,
      points: [point(start - 60, 9), point(start, 1), point(start + 90, 5), point(end, 3), point(end + 60, 7)],
    };
    const slots = chartSlots(history, "cpu_percent", start, end);
    const filled = slots.filter((s) => s.average !== null).map((s) => [s.at, s.average]);
    expect(filled).toEqual([[start, 1], [end, 3]]);
  });

  it("treats non-numbers and missing metrics as no value", () => {
    const history: History = { to: end, points: [{ at: end, metrics: { cpu_percent: { average: "3", maximum: null } } }, { at: end - 60 }] };
    const slots = chartSlots(history, "cpu_percent", start, end);
    expect(slots.at(-1)).toEqual({ at: end, average: null, maximum: null });
    expect(slots.at(-2)).toEqual({ at: end - 60, average: null, maximum: null });
  });
});

describe("scale and coordinates", () => {
  const slotsOf = (maxima: (number | null)[]) => maxima.map((maximum, i) => ({ at: i * 60, average: maximum, maximum }));

  it.each([
    ["percentages", slotsOf([250]), true, 1, 100],
    ["values all below 1", slotsOf([0.2, 0.7, null]), false, 1, 1],
    ["bytes in GiB", slotsOf([3 * gib, 6 * gib]), false, gib, 6],
    ["no value at all", slotsOf([null]), false, gib, 1],
  ])("%s", (_, slots, percent, scale, top) => {
    expect(chartTop(slots, percent, scale)).toBe(top);
  });

  it.each([
    [start, 42], [end, 592], [start - 100, 42], [end + 100, 592], [start + 14_400, 317],
  ])("time %i is drawn at x %f", (t, x) => {
    expect(chartX(t, start, end)).toBeCloseTo(x);
  });

  it("keeps a zero-length window from dividing by zero", () => {
    expect(chartX(5, 5, 5)).toBe(42);
  });

  it.each([
    [0, 1, 100, 135], [100, 1, 100, 25], [50, 1, 100, 80], [150, 1, 100, 25], [-5, 1, 100, 135], [2 * gib, gib, 4, 80],
  ])("value %f at scale %f, top %f is drawn at y %f", (value, scale, top, y) => {
    expect(chartY(value, scale, top)).toBeCloseTo(y);
  });
});

describe("lines and dots", () => {
  it("draws points only at the first and last minute as two dots and no line", () => {
    const history: History = { to: end, points: [point(start, 10), point(end, 20)] };
    const slots = chartSlots(history, "cpu_percent", start, end);
    expect(lineRuns(slots, "average").map((run) => run.length)).toEqual([1, 1]);
    expect(isolatedSlots(slots, history).map((s) => s.at)).toEqual([start, end]);
  });

  it("breaks a line at every slot without a value and dots only lone slots", () => {
    const at = (i: number) => start + 60 * i;
    const history: History = { to: end, points: [point(at(1), 1), point(at(2), 2), point(at(4), 4), point(at(6), 6)] };
    const slots = chartSlots(history, "cpu_percent", start, end);
    expect(lineRuns(slots, "average").map((run) => run.map((s) => s.average))).toEqual([[1, 2], [4], [6]]);
    expect(isolatedSlots(slots, history).map((s) => s.average)).toEqual([4, 6]);
  });

  it("does not dot a slot whose neighbour has a point without this metric", () => {
    const history: History = { to: end, points: [point(end - 60, 1), { at: end, metrics: {} }] };
    const slots = chartSlots(history, "cpu_percent", start, end);
    expect(isolatedSlots(slots, history)).toEqual([]);
  });
});

describe("inspection", () => {
  it.each([
    [0, 600, 481, 0],
    [42, 600, 481, 0],
    [592, 600, 481, 480],
    [317, 600, 481, 240],
    [158.5, 300, 481, 240],
    [2000, 600, 481, 480],
    [300, 600, 1, 0],
  ])("a press at %f of %f over %i slots picks slot %i", (x, width, n, slot) => {
    expect(slotAtPointer(x, width, n)).toBe(slot);
  });

  it.each([
    ["ArrowLeft", 5, 4], ["ArrowLeft", 0, 0], ["ArrowRight", 5, 6], ["ArrowRight", 480, 480],
    ["Home", 5, 0], ["End", 5, 480], ["Escape", 5, "end"], ["a", 5, null],
  ])("%s from slot %i gives %s", (key, current, next) => {
    expect(slotAfterKey(key, current, 481)).toBe(next);
  });
});

describe("resource readings", () => {
  const hardware = {
    accelerators: [
      { id: "gpu-b", kind: "gpu", name: "B", engine_support: "unsupported" },
      { id: "npu-1", kind: "npu", name: "N" },
      { id: "gpu-a", kind: "gpu", name: "A", integrated: true, engine_support: "unverified" },
    ],
  };

  it("selects the first GPU until one is picked, and falls back when the pick is gone", () => {
    const gpus = acceleratorsOf(hardware, "gpu");
    expect(gpus.map((g) => g.id)).toEqual(["gpu-b", "gpu-a"]);
    expect(selectedGpu(gpus, null)?.id).toBe("gpu-b");
    expect(selectedGpu(gpus, "gpu-a")?.id).toBe("gpu-a");
    expect(selectedGpu(gpus, "removed")?.id).toBe("gpu-b");
    expect(selectedGpu([], null)).toBeNull();
  });

  it.each([
    [{ engine_support: "unsupported" }, "complete", "hw.unsupported"],
    [{ engine_support: "unverified" }, "unavailable", "hw.unverified"],
    [null, "complete", "hw.absent"],
    [null, "unavailable", "hw.detectionUnavailable"],
    [null, undefined, "hw.detectionUnavailable"],
  ])("accelerator %j with discovery %s reads %s", (a, discovery, key) => {
    expect(acceleratorStateKey(a && { id: "x", ...a }, discovery)).toBe(key);
  });

  it.each([
    ["gpu", "complete", "hw.noGpu"], ["npu", "complete", "hw.noNpu"], ["gpu", "unavailable", "hw.detectionUnavailable"],
  ] as const)("a missing %s with discovery %s reads %s", (kind, discovery, key) => {
    expect(missingAcceleratorKey(kind, discovery)).toBe(key);
  });

  it.each([
    [{ runtime: { model: "m1", backend: "cpu" } }, "hw.active"],
    [{ runtime: { model: "m1", backend: "vulkan" } }, "hw.cpuAvailable"],
    [{ runtime: { model: null, backend: "cpu" } }, "hw.cpuAvailable"],
    [undefined, "hw.cpuAvailable"],
  ])("runtime %j gives the processor %s", (h, key) => {
    expect(cpuStateKey(h)).toBe(key);
  });

  it("charts a discrete GPU's memory and an integrated GPU's shared memory", () => {
    expect(deviceMetric({ id: "g", integrated: false }, "memory")).toBe("device.g.memory_bytes");
    expect(deviceMetric({ id: "g", integrated: true }, "memory")).toBe("device.g.shared_memory_bytes");
    expect(deviceMetric({ id: "g", integrated: true }, "percent")).toBe("device.g.percent");
  });

  it.each([
    [undefined, "—"], [null, "—"], [Number.NaN, "—"], [0, "0"], [1.5 * gib, "1.5"], [1.26 * gib, "1.3"], [8 * gib, "8"],
  ])("%s bytes show as %s GiB", (bytes, text) => {
    expect(gibText(bytes, "en")).toBe(text);
  });

  it.each([
    [undefined, "—"], [Number.NaN, "—"], [0, "0 GiB"], [1.5 * gib, "1,5 GiB"],
  ])("%s bytes read %s with their unit, and an unknown amount without one", (bytes, text) => {
    expect(gibAmount(bytes, "de")).toBe(text);
  });
});
