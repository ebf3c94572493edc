// The queue screen's readings of a job.
import { dateTimeText } from "../frame/dates";

export interface Job {
  id: string;
  status: string;
  created_at?: number | null;
  started_at?: number | null;
  completed_at?: number | null;
  model?: string | null;
  engine?: string | null;
  profile_revision?: number | null;
  priority?: string | null;
  /** "count" for a count of a request's tokens, which a chat's turn asks before its answer. */
  kind?: string | null;
  error?: string | null;
  result_unavailable?: string | null;
  client_metadata?: { application?: string | null; application_verification?: string | null; category?: string | null } | null;
  result_info?: { state?: string | null; reason?: string | null; expires_at?: number | null } | null;
  timings?: { waiting_seconds?: number | null; loading_seconds?: number | null; calculation_seconds?: number | null } | null;
  /** For a job that failed on an engine start: what the engine printed last. */
  engine_output?: string | null;
  /** For a job refused for an engine process that was stopped and has not ended: its process id. */
  engine_process?: number | null;
}

export interface JobsReply {
  data?: Job[];
  counts?: { active?: number; history?: number };
  truncated?: boolean;
}

const finished = new Set(["completed", "failed", "cancelled"]);

export const isFinished = (job: Job) => finished.has(job.status);

export function jobsOfTab(reply: JobsReply | undefined, tab: "active" | "history"): Job[] {
  return (reply?.data ?? []).filter((job) => isFinished(job) === (tab === "history"));
}

/** The server's count of a tab when it sent one, else the listed jobs of that tab. */
export function tabCount(reply: JobsReply | undefined, tab: "active" | "history"): number {
  const counted = reply?.counts?.[tab];
  return typeof counted === "number" ? counted : jobsOfTab(reply, tab).length;
}

// The explanation of each code a job can end with (a test reads them off the server's sources).
const failureKeys: Record<string, string> = {
  QUEUE_TIMEOUT: "queue.error.queue_timeout",
  REQUEST_TIMEOUT: "queue.error.request_timeout",
  SERVER_RESTARTED: "queue.error.restarted",
  SERVER_STOPPING: "queue.error.stopping",
  SERVER_UPDATING: "queue.error.updating",
  RESULT_MEMORY_LIMIT: "queue.error.memory_limit",
  ENGINE_START_FAILED: "queue.error.engine_start_failed",
  ENGINE_START_TIMEOUT: "queue.error.engine_start_timeout",
  ENGINE_PROCESS_NOT_ENDING: "queue.error.engine_process_not_ending",
  ENGINE_OUT_OF_MEMORY: "queue.error.engine_out_of_memory",
  ENGINE_STALLED: "queue.error.engine_stalled",
  ENGINE_STREAM_INTERRUPTED: "queue.error.engine_interrupted",
  ENGINE_STREAM_FAILED: "queue.error.engine_interrupted",
  INVALID_ENGINE_STREAM: "queue.error.engine_interrupted",
  INVALID_RESPONSE: "queue.error.engine_interrupted",
  RESPONSE_TOO_LARGE: "queue.error.engine_interrupted",
  ENGINE_UNAVAILABLE: "queue.error.engine_unavailable",
  NETWORK_FAILED: "queue.error.engine_unavailable",
  ENGINE_REQUEST_REJECTED: "queue.error.engine_rejected",
  INVALID_ENGINE: "queue.error.component_missing",
  INVALID_MODEL: "queue.error.component_missing",
  CONTEXT_EXCEEDED: "queue.error.context_exceeded",
  COUNT_UNAVAILABLE: "queue.error.count_unavailable",
  COUNT_UNQUALIFIED: "queue.error.count_unavailable",
  CAPABILITY_UNAVAILABLE: "queue.error.count_unavailable",
  VISION_UNAVAILABLE: "queue.error.image_refused",
  INVALID_IMAGE: "queue.error.image_refused",
  UNSUPPORTED_IMAGE_COUNT: "queue.error.image_refused",
  UNSUPPORTED_IMAGE_DETAIL: "queue.error.image_refused",
  AMBIGUOUS_IMAGE_MARKER: "queue.error.image_refused",
  RESULT_TOO_LARGE: "queue.error.result_too_large",
  REQUEST_CANCELLED: "queue.error.cancelled",
  JOB_PERSIST_FAILED: "queue.error.persist_failed",
  CAPABILITY_QUALIFICATION_WITHDRAWN: "queue.error.withdrawn",
  UNKNOWN_JOB: "queue.error.removed",
  RESULT_EXPIRED: "queue.result.expired",
  RESULT_LOST_AFTER_RESTART: "queue.result.lost_after_restart",
};

export function failureExplanationKey(code: string | null | undefined): string {
  return (code && Object.hasOwn(failureKeys, code) ? failureKeys[code] : undefined) ?? "queue.error.generic";
}

export interface FailureAdvice {
  key: string;
  values: Record<string, string>;
}

// What one of the engine's lines names where it says `cause`: the first match of `pattern` from
// there on, or, `before` allowed, anywhere in the line; null when the line does not name it.
function namedAt(line: string, cause: RegExp, pattern: RegExp, before = false): string | null {
  const at = line.search(cause);
  if (at < 0) return null;
  return pattern.exec(line.slice(at))?.[1] ?? (before ? pattern.exec(line)?.[1] : undefined) ?? null;
}

const missingLibrary = /error while loading shared libraries|cannot open shared object file/i;
const unknownArgument = /(?:invalid|unknown) argument|unrecogni[sz]ed (?:option|argument)/i;

// The common causes an engine names when it ends at its start, each with what its line names; a
// line that names no cause, or not what its cause is about, gives none.
const engineCauses: Array<{ key: string; named: (line: string) => Record<string, string> | null }> = [
  // The dynamic loader's words for a build made on a newer system: a symbol version its library lacks.
  { key: "queue.engineStartSystemLibrary", named: (line) => {
    const found = /([\w.+-]+\.so[\w.]*): version [`'‘]((?:GLIBC|GLIBCXX|CXXABI|GCC)_[\w.]+)['’] not found/.exec(line);
    return found ? { symbol: found[2], library: found[1] } : null;
  } },
  { key: "queue.engineStartLibrary", named: (line) => {
    // "libx.so.1: cannot open shared object file" names it first.
    const library = namedAt(line, missingLibrary, /([\w.+-]+\.so(?:\.[\w.]+)?)/, true);
    return library ? { library } : null;
  } },
  { key: "queue.engineStartArgument", named: (line) => {
    const option = namedAt(line, unknownArgument, /(--?[A-Za-z][\w-]*)/);
    return option ? { option } : null;
  } },
  // An older engine takes a switch the server gives a value as one without: the value is left over.
  { key: "queue.engineStartValue", named: (line) => {
    const value = namedAt(line, unknownArgument, /argument:?\s+([^\s-]\S*)/i);
    return value ? { value } : null;
  } },
  { key: "queue.engineStartModel", named: (line) => (/(?:failed to|unable to|error) load(?:ing)? (?:the )?model|model loading error/i.test(line) ? {} : null) },
];

/**
 * What to do about a failure, where the console can say more than its explanation; null otherwise.
 * An engine that did not start is advised by the last line of its output that names a common cause.
 */
export function failureHelp(code: string | null | undefined, output?: string | null): FailureAdvice | null {
  if (code !== "ENGINE_START_FAILED" && code !== "ENGINE_START_TIMEOUT") return null;
  for (const line of (output ?? "").split("\n").reverse()) {
    for (const cause of engineCauses) {
      const values = cause.named(line);
      if (values) return { key: cause.key, values };
    }
  }
  return { key: "queue.engineStartHelp", values: {} };
}

/** The diagnostic log's path under the server's data folder, or beneath it when that is not known. */
export function diagnosticLogPath(dataRoot: string | null): string {
  if (!dataRoot) return "diagnostics/server.jsonl";
  const separator = dataRoot.includes("\\") && !dataRoot.includes("/") ? "\\" : "/";
  const base = dataRoot.endsWith(separator) ? dataRoot : dataRoot + separator;
  return base + ["diagnostics", "server.jsonl"].join(separator);
}

const resultStates = new Set(["available", "expired", "lost_after_restart", "not_produced", "pending", "failed", "unknown"]);

export function resultState(job: Job): string {
  const state = job.result_info?.state;
  if (state) return resultStates.has(state) ? state : "unknown";
  return isFinished(job) ? "unknown" : "pending";
}

/** The text key of the result cell. */
export function resultKey(job: Job): string {
  const state = resultState(job);
  return state === "failed" ? failureExplanationKey(job.result_info?.reason) : "queue.result." + state;
}

/** The details' explanation: the job's failure, else its result state. */
export function explanationKey(job: Job): string {
  return job.error ? failureExplanationKey(job.error) : "queue.result." + (job.result_info?.state && resultStates.has(job.result_info.state) ? job.result_info.state : "unknown");
}

const verifications = new Set(["verified", "declared", "unknown"]);
const categories = new Set(["analysis", "summary", "transcription", "classification", "conversation", "unspecified"]);

export function verificationKey(job: Job): string {
  const value = job.client_metadata?.application_verification;
  return "queue." + (value && verifications.has(value) ? value : "unknown");
}

export function categoryKey(job: Job): string {
  const value = job.client_metadata?.category;
  return "queue.category_" + (value && categories.has(value) ? value : "unspecified");
}

/** Seconds with at most two fraction digits and " s", or null when not measured. */
export function durationText(seconds: number | null | undefined, language: string): string | null {
  if (typeof seconds !== "number" || !Number.isFinite(seconds)) return null;
  return new Intl.NumberFormat(language, { maximumFractionDigits: 2 }).format(seconds) + " s";
}

export const timeText = dateTimeText;
