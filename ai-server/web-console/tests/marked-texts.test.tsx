// Every visible text of a screen comes from the dictionaries: rendered with
// texts that only name their keys, nothing else may show but fixture values
// and the few fixed texts.
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { initialView, type View } from "../src/frame/address";
import type { ShellContext } from "../src/frame/Shell";
import { SignIn } from "../src/frame/SignIn";
import { TextsContext, type Texts } from "../src/frame/texts";
import { GeneralSettings } from "../src/settings/general/GeneralSettings";
import { DownloadDialog } from "../src/screens/DownloadDialog";
import { ModelsScreen } from "../src/screens/Models";
import { ProfileDialog } from "../src/screens/ProfileDialog";
import { OverviewScreen } from "../src/screens/Overview";
import { QueueScreen } from "../src/screens/Queue";
import { timeText } from "../src/screens/queue";
import { chartWindow, periodText } from "../src/screens/resourceChart";
import { dateText } from "../src/frame/dates";
import { domRoot } from "./dom-root";

// The history period as the screen shows it before any history arrives.
function periodTexts(): string[] {
  const { start, end } = chartWindow(null, Date.now());
  return [periodText(start, "en"), periodText(end, "en")];
}

const marked: Texts = {
  language: "en",
  t: (key) => `[ui.${key}]`,
  full: (key) => `[${key}]`,
  counted: (key, count) => `[ui.${key}.other:${count}]`,
  number: (value) => String(value),
};

const fixedTexts = ["Tavrin AI Server", "TAVRIN AI SERVER", "tokens/s", "—", "→", "·", "99+", "⚠", " s"];

beforeEach(() => vi.stubGlobal("fetch", () => Promise.reject(new TypeError("offline"))));
afterEach(() => vi.unstubAllGlobals());
const page = domRoot();

async function unmarkedText(node: ReactNode, values: string[]): Promise<string[]> {
  await page.render(<TextsContext.Provider value={marked}>{node}</TextsContext.Provider>);
  const pieces: string[] = [];
  const walker = document.createTreeWalker(page.container, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) pieces.push(n.textContent ?? "");
  for (const element of page.container.querySelectorAll("*"))
    for (const name of ["placeholder", "aria-label", "title", "alt"]) {
      const value = element.getAttribute(name);
      if (value) pieces.push(value);
    }
  await page.unmount();
  const allowed = [...values, ...fixedTexts].sort((a, b) => b.length - a.length);
  return pieces
    .map((piece) => {
      let rest = piece.replace(/\[[A-Za-z0-9_.]+\]/g, "");
      for (const value of allowed) rest = rest.split(value).join("");
      return rest.replace(/[\s:,()]/g, "");
    })
    .filter(Boolean);
}

function context(view: View, data: ShellContext["data"]): ShellContext {
  return {
    view, data, busy: false, show: () => {}, runAction: async () => {}, reportError: () => {},
    access: { requestLogin: () => {}, refreshAccess: () => {} }, logout: () => {}, refresh: async () => {}, notify: () => {}, replaceData: () => {},
    refreshInBackground: () => {}, catalogService: "present", openSecurity: () => {}, catalogLoading: false, catalogError: null,
    refreshCatalog: async () => {},
  };
}

describe("screens show only dictionary texts", () => {
  it("sign-in page", async () => {
    expect(await unmarkedText(<SignIn onSignedIn={() => {}} />, ["Tavrin Software", "Tavrin", "↗"])).toEqual([]);
  });

  it("queue, both tabs", async () => {
    const jobs = {
      data: [
        { id: "job-1", status: "running", created_at: 1797400000, model: "model-a", priority: "interactive", client_metadata: { application: "App A" } },
        { id: "job-2", status: "failed", created_at: 1797300000, model: "model-b", priority: "background", error: "SERVER_UPDATING", result_info: { state: "failed", reason: "SERVER_UPDATING" } },
      ],
      counts: { active: 1, history: 1 },
      truncated: true,
    };
    const values = [
      "model-a", "model-b", "App A", "1",
      timeText(1797400000, "en")!, timeText(1797300000, "en")!,
      dateText(Date.now() / 1000, "en")!,
      Intl.DateTimeFormat().resolvedOptions().timeZone,
    ];
    for (const queueTab of ["active", "history"] as const)
      expect(await unmarkedText(<QueueScreen context={context({ ...initialView, page: "queue", queueTab }, { jobs })} />, values)).toEqual([]);
  });

  it("overview with its resource cards", async () => {
    const gb = 1024 ** 3;
    const data = {
      status: { inference_ready: true, queue: 3, resident: { model: "m1" }, default_model: "m1",
        job_file_damage: [
          { code: "JOB_FILE_DAMAGED", file: "/d/jobs.json", lost_records: 2, copy: "/d/jobs.json.damaged-20250314T101500Z" },
          { code: "JOB_FILE_MISSING", file: "/d/jobs.journal.4", lost_records: 9, copy: null },
        ] },
      installed: { data: [{ id: "m1", kind: "model", name: "Model One" }] },
      hardware: {
        host: "box", cpu: "Ryzen", cpu_usage_percent: 12, physical_cores: 8, threads: 16, memory_bytes: 32 * gb,
        used_memory_bytes: 8 * gb, available_memory_bytes: 24 * gb, discovery: { gpu: "complete", npu: "complete" },
        runtime: { model: "m1", backend: "cpu" },
        accelerators: [
          { id: "g1", kind: "gpu", name: "Radeon", integrated: true, utilization_percent: null, memory_bytes: gb,
            shared_memory_bytes: 16 * gb, used_shared_memory_bytes: 2 * gb, shared_committed_memory_bytes: 4 * gb,
            engine_support: "unverified", partial_clients: [{ client_id: 7, allocated_system_bytes: gb }] },
          { id: "g2", kind: "gpu", name: "GeForce", integrated: false, utilization_percent: 40, memory_bytes: 8 * gb, used_memory_bytes: gb },
        ],
      },
    };
    const values = ["Model One", "m1", "box", "Ryzen", "Radeon", "GeForce", "DRM", "VRAM", "GPU", "NPU", "GiB", "%", "/", "━", "┄",
      window.location.host, ...periodTexts(), ...Array.from({ length: 41 }, (_, i) => String(40 - i))];
    const remaining = await unmarkedText(<OverviewScreen context={context(initialView, data)} />, values);
    // Chart labels are numbers and separators only.
    expect(remaining.filter((piece) => !/^[0-9./\-–|]+$/.test(piece))).toEqual([]);
  });

  it("models, both tabs", async () => {
    const gb = 1024 ** 3;
    const installed = {
      data: [
        { id: "m1", kind: "model", name: "Model One", version: "7", artifacts: [{ path: "w", bytes: 2 * gb }], capabilities: ["text", "vision", "other"],
          model_info: { model_id: "org/one", tier: "basic", quantization: "Q4", maximum_context: 8192 } },
        { id: "m2", kind: "model", name: "Model Two", version: "2", model_info: null },
        { id: "e1", kind: "engine", name: "Engine", version: "1.2", backend: "cpu", platform: "linux", architecture: "x64" },
      ],
      profiles: { m1: { engine: "e1", backend: "auto" } },
      effective_profiles: { m1: { engine: "e1", backend: "auto" }, m2: { engine: "gone", backend: "cuda" } },
    };
    const catalog = { catalog: { offers: [
      { id: "o1", kind: "model", name: "Offer One", version: "3", license: "MIT", capabilities: ["text", "tools", "other"], download_bytes: gb,
        model_info: { model_id: "org/offer", tier: "medium", quantization: "Q8", minimum_ram_bytes: 64 * gb, maximum_context: 4096,
          qualification: { capabilities: { contextLength: 4096 }, memory: { method: "process-telemetry-v1", physicalTargetDeviceTested: false },
            qualityAcceptance: { limitations: ["Limit A"] }, requestProfile: {} } } },
      { id: "m1", kind: "model", name: "Model One", model_info: { tier: "basic" } },
    ] } };
    const hardware = { host: "box", memory_bytes: 32 * gb, model_recommendation: { tier: "medium", basis: "shared_ram_table",
      reserved_ram_bytes: 8 * gb, shared_limit_bytes: null, current_memory_pressure: true,
      ram_class_table: [{ class: "mini", minimum_total_ram_bytes: 16 * gb }] } };
    const values = ["m1", "m2", "other", "Model One", "Model Two", "org/one", "org/offer", "Offer One", "Engine", "Q4", "Q8", "MIT", "linux", "x64", "cpu",
      "Limit A", "box", "Mini", "Basic", "Medium", "Advanced", "Auto", "CUDA", "GiB", "4096", "8192", "1.2",
      ...Array.from({ length: 65 }, (_, i) => String(64 - i))];
    for (const modelsTab of ["mine", "catalog"] as const) {
      const view = { ...initialView, page: "models" as const, modelsTab };
      expect(await unmarkedText(<ModelsScreen context={context(view, { installed, catalog, hardware })} />, values)).toEqual([]);
    }
  });

  it("profile and download dialogs", async () => {
    const engine = { id: "e1", kind: "engine", name: "Engine", version: "1.2", backend: "cuda" };
    const model = { id: "m1", kind: "model", name: "Model One", compatible_engines: ["e1"], model_info: { maximum_context: 8192 } };
    const profile = { engine: "e1", backend: "auto" as const, gpu_layers: 20, context: 4096, threads: 4, batch: 512, device: "CUDA0",
      gpu_settings: { cuda: { mode: "custom" as const, layers: 20 }, vulkan: { mode: "maximum" as const, layers: 999 } } };
    const values = ["Model One", "Engine", "1.2", "CUDA", "VULKAN", "Vulkan", "CUDA0", "20", "4", "4096", "512"];
    const base = context({ ...initialView, page: "models" }, {});
    expect(await unmarkedText(<ProfileDialog model={model} profile={profile} engines={[engine]} context={base} onClose={() => {}} />,
      values)).toEqual([]);

    const operations = { data: [{ id: "op-1", kind: "install", target: "o1", status: "failed", error: "STORAGE_SPACE_EXHAUSTED",
      phase: "downloading", bytes: 1024 ** 3, total: 2 * 1024 ** 3, created_at: 1 }] };
    const withOperation = context({ ...initialView, page: "models", modelsTab: "catalog" }, { operations });
    expect(await unmarkedText(<DownloadDialog offer={{ id: "o1", kind: "model", name: "Offer One" }} context={withOperation} onClose={() => {}} />,
      // The code stays beside the sentence, as a detail.
      ["Offer One", "GiB", "/", "%", "1", "2", "50", "STORAGE_SPACE_EXHAUSTED"])).toEqual([]);
  });

  it("general settings", async () => {
    const names = ["Čeština", "Dansk", "Deutsch", "English", "Español", "Français", "Hrvatski", "Italiano", "Lietuvių",
      "Nederlands", "Polski", "Português", "Română", "Svenska"];
    expect(await unmarkedText(<GeneralSettings />, names)).toEqual([]);
  });
});
