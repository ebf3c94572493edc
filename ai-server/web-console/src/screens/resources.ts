// The resource panel's readings of the hardware record.

export interface Accelerator {
  id: string;
  kind?: string;
  name?: string;
  integrated?: boolean;
  utilization_percent?: number | null;
  memory_bytes?: number | null;
  used_memory_bytes?: number | null;
  shared_memory_bytes?: number | null;
  used_shared_memory_bytes?: number | null;
  shared_committed_memory_bytes?: number | null;
  engine_support?: string;
  partial_clients?: {
    client_id?: number | string;
    allocated_system_bytes?: number | null;
    resident_system_bytes?: number | null;
    shared_buffers_system_bytes?: number | null;
  }[];
}

export interface Hardware {
  host?: string;
  cpu?: string;
  cpu_usage_percent?: number | null;
  physical_cores?: number | null;
  threads?: number | null;
  memory_bytes?: number | null;
  used_memory_bytes?: number | null;
  available_memory_bytes?: number | null;
  sampled_at?: number | null;
  discovery?: { gpu?: string; npu?: string };
  runtime?: { model?: string | null; backend?: string | null } | null;
  accelerators?: Accelerator[];
}

/** Whether the server looked for GPUs and found none: nothing to place layers on. */
export function foundNoGpu(hardware: Hardware | undefined): boolean {
  return hardware?.discovery?.gpu === "complete" && acceleratorsOf(hardware, "gpu").length === 0;
}

export function acceleratorsOf(hardware: Hardware | undefined, kind: "gpu" | "npu"): Accelerator[] {
  const list = hardware?.accelerators;
  return Array.isArray(list) ? list.filter((a) => a && typeof a.id === "string" && a.kind === kind) : [];
}

// The engine names its device in its own terms, which never match accelerator
// ids: the first GPU is selected until the administrator picks one, and no GPU
// card claims to be the engine's.
export function selectedGpu(gpus: Accelerator[], pick: string | null): Accelerator | null {
  return gpus.find((g) => g.id === pick) ?? gpus[0] ?? null;
}

/** The text key of an accelerator card's state, or of the missing one's. */
export function acceleratorStateKey(accelerator: Accelerator | null, discovery: string | undefined): string {
  if (!accelerator) return discovery === "complete" ? "hw.absent" : "hw.detectionUnavailable";
  return accelerator.engine_support === "unsupported" ? "hw.unsupported" : "hw.unverified";
}

export function missingAcceleratorKey(kind: "gpu" | "npu", discovery: string | undefined): string {
  if (discovery !== "complete") return "hw.detectionUnavailable";
  return kind === "gpu" ? "hw.noGpu" : "hw.noNpu";
}

export function cpuStateKey(hardware: Hardware | undefined): string {
  return hardware?.runtime?.model && hardware.runtime.backend === "cpu" ? "hw.active" : "hw.cpuAvailable";
}

/** The history metric of an accelerator's chart. */
export function deviceMetric(accelerator: Accelerator, chart: "percent" | "memory"): string {
  const suffix = chart === "percent" ? "percent" : accelerator.integrated ? "shared_memory_bytes" : "memory_bytes";
  return `device.${accelerator.id}.${suffix}`;
}
