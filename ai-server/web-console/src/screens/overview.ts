// The overview's readings of status, installed models, generation rate and test jobs.
import { ApiFailure, tokenKey } from "../frame/api";
import type { Texts } from "../frame/texts";

export interface Status {
  resident?: { model?: string | null } | null;
  queue?: unknown;
  queued_requests?: unknown;
  engine_busy?: boolean;
  maintenance?: boolean;
  inference_ready?: boolean;
  default_model?: string | null;
  job_file_damage?: unknown;
}

/** A job file the start found damaged or missing, as the administrator is told of it. */
export interface JobFileNotice {
  key: "jobFileDamaged" | "jobFileMissing";
  file: string;
  lostRecords: number;
  copy: string | null;
}

export function jobFileNotices(status: Status | undefined): JobFileNotice[] {
  const list = status?.job_file_damage;
  if (!Array.isArray(list)) return [];
  return list.flatMap((item): JobFileNotice[] => {
    if (typeof item !== "object" || item === null) return [];
    const { code, file, lost_records: lost, copy } = item as Record<string, unknown>;
    if (typeof file !== "string" || typeof lost !== "number" || (code !== "JOB_FILE_DAMAGED" && code !== "JOB_FILE_MISSING"))
      return [];
    return [{
      key: code === "JOB_FILE_MISSING" ? "jobFileMissing" : "jobFileDamaged",
      file,
      lostRecords: lost,
      copy: typeof copy === "string" ? copy : null,
    }];
  });
}

/** A notice's words: the file, the requests it lost (a single one told as one), and where a damaged file is kept. */
export function jobFileNoticeText(texts: Texts, notice: JobFileNotice): string {
  return texts.t(notice.key, {
    file: notice.file,
    records: texts.counted("lostRequests", notice.lostRecords),
    lost: texts.t(notice.lostRecords === 1 ? "jobFileLostOne" : "jobFileLostEach"),
    copy: notice.copy ?? "—",
  });
}

// Damage notices the administrator dismissed, kept in the browser: a notice of other damage (another
// file, count or copy) shows again.
const dismissedKey = "tavrin-dismissed-damage";

export function noticeSignature(notices: readonly JobFileNotice[]): string {
  return JSON.stringify(notices.map((n) => [n.key, n.file, n.lostRecords, n.copy]));
}

export function damageDismissed(notices: readonly JobFileNotice[]): boolean {
  try {
    return notices.length > 0 && localStorage.getItem(dismissedKey) === noticeSignature(notices);
  } catch {
    return false;
  }
}

export function dismissDamage(notices: readonly JobFileNotice[]) {
  try {
    localStorage.setItem(dismissedKey, noticeSignature(notices));
  } catch {
    // A browser that keeps nothing shows the notice again on the next load.
  }
}

export interface InstalledModel {
  id: string;
  name?: string;
  kind?: string;
  model_info?: { model_id?: string | null } | null;
}

export function installedModels(installed: Record<string, unknown> | undefined): InstalledModel[] {
  const list = installed?.data as unknown;
  if (!Array.isArray(list)) return [];
  return list.filter(
    (m): m is InstalledModel =>
      typeof m === "object" && m !== null && typeof (m as InstalledModel).id === "string" && (m as InstalledModel).kind === "model",
  );
}

/** The health tile's text key and whether it reads ready. */
export function healthKey(status: Status | undefined, modelCount: number): { key: string; ready: boolean } {
  const key = !status
    ? "disconnected"
    : status.maintenance
      ? "maintenance"
      : status.engine_busy
        ? "inferenceBusy"
        : modelCount > 0
          ? status.inference_ready === true ? "ready" : "configurationRequired"
          : "noModel";
  return { key, ready: key === "ready" };
}

export function residentName(status: Status | undefined, models: InstalledModel[]): string | null {
  const id = status?.resident?.model;
  if (!id) return null;
  const model = models.find((m) => m.id === id);
  return model?.model_info?.model_id || model?.name || id;
}

/** The selected test model: the pick while installed, else the default when installed, else the first. */
export function testModel(pick: string | null, status: Status | undefined, models: InstalledModel[]): string | null {
  const installed = (id: string | null | undefined) => !!id && models.some((m) => m.id === id);
  if (installed(pick)) return pick;
  if (installed(status?.default_model)) return status!.default_model!;
  return models[0]?.id ?? null;
}

/** The name the console's own jobs declare, so the queue can tell whose they are. */
export const consoleApplication = "Tavrin AI Server console";

export function testJobBody(kind: "inference" | "test", model: string, prompt: string) {
  return {
    kind,
    priority: "interactive",
    client_metadata: { application: consoleApplication },
    request: {
      model,
      messages: [{ role: "user", content: prompt || "Hello" }],
      max_tokens: kind === "inference" ? 256 : 8,
    },
  };
}

export const finishedJobStates = new Set(["completed", "failed", "cancelled"]);

/** The full text key of a job state, or null when the state is shown as it is. */
export function jobStateKey(status: string): string | null {
  switch (status) {
    case "queued": return "queue.waiting";
    case "loading": return "ui.loading";
    case "running": return "request.running";
    case "completed": return "request.completed";
    case "failed": return "request.failed";
    case "cancelled": return "request.cancelled";
    default: return null;
  }
}

export interface JobReply {
  job?: { status?: string; error?: string | null };
  result?: unknown;
}

/** The answer text of a result, or the whole result as indented JSON. */
export function answerText(result: unknown): string | null {
  if (result === undefined || result === null) return null;
  const content = (result as { choices?: { message?: { content?: unknown } }[] }).choices?.[0]?.message?.content;
  return typeof content === "string" ? content : JSON.stringify(result, null, 2);
}

/** One look at a followed job: straight to the server with its receipt, no CSRF, no sign-in event. */
export async function fetchJob(id: string, receipt: string, signal?: AbortSignal): Promise<JobReply> {
  const headers: Record<string, string> = { "X-Job-Receipt": receipt };
  const token = sessionStorage.getItem(tokenKey);
  if (token) headers["Authorization"] = "Bearer " + token;
  const response = await fetch("/api/v1/jobs/" + encodeURIComponent(id), { headers, signal, credentials: "omit" });
  let reply: unknown = {};
  try {
    reply = JSON.parse(await response.text());
  } catch {
    reply = {};
  }
  if (response.status < 200 || response.status > 299) {
    const code = (reply as { error?: { code?: unknown } }).error?.code;
    throw new ApiFailure(typeof code === "string" && code ? code : "NETWORK_ERROR", response.status);
  }
  return reply as JobReply;
}

/** A generation reading: the rate when it is a finite number of 0 or more. */
export function readingRate(value: unknown): number | null {
  return typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : null;
}
