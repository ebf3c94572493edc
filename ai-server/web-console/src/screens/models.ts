// The installed models and engines, and the rules of the profile dialog.

export interface Artifact {
  path?: string;
  bytes?: number;
}

export interface Component {
  id: string;
  kind?: string;
  name?: string;
  version?: string;
  platform?: string;
  architecture?: string;
  backend?: string | null;
  artifacts?: Artifact[];
  compatible_engines?: string[];
  capabilities?: string[];
  distribution?: string;
  model_info?: { model_id?: string | null; tier?: string | null; quantization?: string | null; maximum_context?: number | null } | null;
  context?: number | null;
}

export type GpuBackend = "cuda" | "vulkan";
export interface GpuLayers {
  mode: "maximum" | "custom";
  layers: number;
}

export interface Profile {
  revision?: number;
  engine?: string;
  backend: "auto" | "cpu" | GpuBackend;
  device?: string | null;
  gpu_layers?: number;
  context?: number;
  threads?: number;
  batch?: number;
  gpu_settings?: { cuda?: GpuLayers; vulkan?: GpuLayers } | null;
}

export interface Draft extends Profile {
  gpu_settings: { cuda: GpuLayers; vulkan: GpuLayers };
}

/** A model's last engine start that failed, while none has succeeded since. */
export interface StartFailure {
  code?: string;
  output?: string;
  failed_at?: number;
  /** An engine process that was stopped and has not ended. */
  process?: number;
}

export interface InstalledReply {
  data?: Component[];
  profiles?: Record<string, Profile>;
  effective_profiles?: Record<string, Profile>;
  default_model?: string | null;
  start_failures?: Record<string, StartFailure>;
  /** The engine threads of a profile whose threads are 0: the CPUs the server may use. */
  automatic_threads?: number;
}

/** The model's failed start, when the reply names one. */
export function startFailureOf(reply: InstalledReply | undefined, modelId: string): StartFailure | null {
  const failures = reply?.start_failures;
  const failure = failures && Object.hasOwn(failures, modelId) ? failures[modelId] : undefined;
  return failure && typeof failure.code === "string" ? failure : null;
}

function componentsOf(reply: InstalledReply | undefined, kind: string): Component[] {
  const list = reply?.data;
  return Array.isArray(list) ? list.filter((c) => c && typeof c.id === "string" && c.kind === kind) : [];
}

export const installedModelsOf = (reply: InstalledReply | undefined) => componentsOf(reply, "model");
export const installedEnginesOf = (reply: InstalledReply | undefined) => componentsOf(reply, "engine");

export function displayName(component: Component): string {
  return component.model_info?.model_id || component.name || component.id;
}

export function sizeBytes(component: Component): number {
  return (component.artifacts ?? []).reduce((sum, a) => sum + (typeof a.bytes === "number" && Number.isFinite(a.bytes) ? a.bytes : 0), 0);
}

/**
 * A size of files as every page shows one: in MiB below a GiB, so that a small
 * file never reads 0 GiB, else in GiB; "—" when unknown.
 */
export function sizeText(bytes: unknown, language: string): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes) || bytes < 0) return "—";
  const number = (value: number) => new Intl.NumberFormat(language, { maximumFractionDigits: value < 10 ? 2 : 1 }).format(value);
  const mib = bytes / 1024 ** 2;
  if (bytes > 0 && mib < 0.01) return `< ${number(0.01)} MiB`;
  return bytes < 1024 ** 3 ? `${number(mib)} MiB` : `${number(bytes / 1024 ** 3)} GiB`;
}

/**
 * The card's line of what the files hold: the quantization and the size where
 * each is known. Null when neither is known.
 */
export function filesText(component: Component, language: string): string | null {
  const quantization = component.model_info?.quantization?.trim();
  const bytes = sizeBytes(component);
  const parts = [quantization || null, bytes > 0 ? sizeText(bytes, language) : null].filter((part): part is string => part !== null);
  return parts.length ? parts.join(" · ") : null;
}

const knownCapabilities = new Set(["text", "tools", "json_schema", "vision"]);

/**
 * The capabilities the model's record lists, in the words the catalog's offers use (a name the
 * console has none for as it is), or null for none.
 */
export function capabilitiesText(component: Component, t: (key: string) => string): string | null {
  const listed = Array.isArray(component.capabilities) ? component.capabilities.filter((c): c is string => typeof c === "string" && c !== "") : [];
  return listed.length ? listed.map((c) => (knownCapabilities.has(c) ? t(`mc.${c}`) : c)).join(", ") : null;
}

/** The tier with its first letter in capitals, or null for the `ui.model` text. */
export function tierText(tier: string | null | undefined): string | null {
  return tier ? tier.charAt(0).toUpperCase() + tier.slice(1) : null;
}

export function backendText(profile: Profile | undefined): string {
  if (!profile?.backend) return "—";
  return profile.backend === "auto" ? "Auto" : profile.backend.toUpperCase();
}

/** The engine's threads a card shows: the profile's own, else those the server gives it. */
export function engineThreads(profile: Profile | undefined, reply: InstalledReply | undefined): { count: number | null; automatic: boolean } {
  if (profile?.threads) return { count: profile.threads, automatic: false };
  const automatic = reply?.automatic_threads;
  return { count: typeof automatic === "number" && automatic >= 1 ? automatic : null, automatic: true };
}

/** Whether any profile of the installed reply names this engine. */
export function engineInUse(reply: InstalledReply | undefined, engineId: string): boolean {
  const named = (map: Record<string, Profile> | undefined) => Object.values(map ?? {}).some((p) => p?.engine === engineId);
  return named(reply?.profiles) || named(reply?.effective_profiles);
}

const maximum = (): GpuLayers => ({ mode: "maximum", layers: 999 });

/** The dialog's copy of a profile, with both GPU entries always present. */
export function profileDraft(profile: Profile): Draft {
  const settings = profile.gpu_settings;
  if (settings)
    return { ...profile, gpu_settings: { cuda: settings.cuda ?? maximum(), vulkan: settings.vulkan ?? maximum() } };
  const draft: Draft = { ...profile, gpu_settings: { cuda: maximum(), vulkan: maximum() } };
  const layers = profile.gpu_layers;
  if ((profile.backend === "cuda" || profile.backend === "vulkan") && typeof layers === "number" && layers < 999)
    draft.gpu_settings[profile.backend] = { mode: "custom", layers };
  return draft;
}

/** The GPU entry being edited: the backend itself, or under auto the one chosen. */
export function editedBackend(backend: Profile["backend"], chosen: GpuBackend): GpuBackend {
  return backend === "cuda" || backend === "vulkan" ? backend : chosen;
}

/** Under auto, the entry first shown: Vulkan when the profile read was on Vulkan, else CUDA. */
export function initialGpuChoice(profile: Profile): GpuBackend {
  return profile.backend === "vulkan" ? "vulkan" : "cuda";
}

export function engineSupports(engine: Component | undefined, backend: GpuBackend): boolean {
  if (!engine) return false;
  if (engine.backend === backend) return true;
  if (engine.distribution !== "keldo-engine") return false;
  const paths = new Set((engine.artifacts ?? []).map((a) => a.path));
  return paths.has(`runtime/ggml-${backend}.dll`) || paths.has(`runtime/libggml-${backend}.so`);
}

/** The engines the dialog offers: the installed ones the model names as compatible. */
export function compatibleEngines(model: Component, engines: Component[]): Component[] {
  const allowed = new Set(model.compatible_engines ?? []);
  return engines.filter((e) => allowed.has(e.id));
}

export interface CalibrationResult {
  gpu_layers?: number;
  backend?: string;
  context?: number;
}

/** A completed calibration changes only the draft's entry of its backend. */
export function withCalibration(draft: Draft, result: CalibrationResult | null | undefined): Draft {
  if (!result || (result.backend !== "cuda" && result.backend !== "vulkan") || typeof result.gpu_layers !== "number") return draft;
  return { ...draft, gpu_settings: { ...draft.gpu_settings, [result.backend]: { mode: "custom", layers: result.gpu_layers } } };
}

export function calibrationFailureCode(operation: { error?: string | null }): string {
  return operation.error || "CALIBRATION_INCONCLUSIVE";
}

/** The alert text key of a failure inside the dialog. */
export function dialogErrorKey(code: string): string {
  return code.startsWith("CALIBRATION_") ? "cfg.inconclusive" : "error";
}

/** A typed whole number within bounds, or null. */
export function wholeNumberIn(text: string, low: number, high: number): number | null {
  if (!/^\d+$/.test(text.trim())) return null;
  const value = Number(text.trim());
  return value >= low && value <= high ? value : null;
}

export function contextLimit(model: Component): number | null {
  const maximumContext = model.model_info?.maximum_context;
  if (typeof maximumContext === "number") return maximumContext;
  return typeof model.context === "number" ? model.context : null;
}

/** Models whose information the catalog may complete: files without a known maximum context. */
export function needsCompletion(model: Component): boolean {
  return model.distribution === "keldo-files" && typeof model.model_info?.maximum_context !== "number";
}

export interface Operation {
  id: string;
  kind?: string;
  target?: string;
  status?: string;
  phase?: string | null;
  bytes?: number;
  total?: number;
  cancelled?: boolean;
  error?: string | null;
  result?: { candidate?: number; gpu_layers?: number; backend?: string; context?: number } | null;
  created_at?: number;
  /** A download tried again after a failure, while it is. */
  retry?: { attempt?: number; attempts?: number; reason?: string; http_status?: number | null; next_attempt_at?: number } | null;
  /** When a start of the server resumed the installation by itself (Unix seconds). */
  resumed_at?: number | null;
}

/** The followed operation in the operations reply, or the failure code when it is gone. */
export function findOperation(reply: unknown, id: string): Operation | "UNKNOWN_OPERATION" {
  const list = (reply as { data?: unknown })?.data;
  const found = Array.isArray(list) ? (list as Operation[]).find((o) => o && o.id === id) : undefined;
  return found ?? "UNKNOWN_OPERATION";
}
