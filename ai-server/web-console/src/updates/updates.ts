// The updates page's rules: what is shown of the transaction and the history,
// how failures read, the preferences in minutes, and the polling that follows
// an update through the server's restart.
import { ApiFailure, isSignInRequired, updatePendingKey } from "../frame/api";

export interface Transaction {
  id: string;
  version?: string;
  phase?: string;
  error?: string | null;
  bytes?: number;
  total?: number;
}

export interface UpdateStatus {
  platform?: string;
  pending?: { operation?: string; transaction?: string } | null;
  transaction?: Transaction | null;
  unavailable_reason?: string | null;
}

export interface Release {
  version: string;
  notes?: string;
  size?: number;
}

export interface Releases {
  data?: Release[];
  installed_version?: string;
  can_apply?: boolean;
  platform?: string;
  unavailable_reason?: string | null;
}

export interface UpdateOperation {
  id: string;
  kind?: string;
  status?: string;
  phase?: string | null;
  target?: string;
  created_at?: number;
  error?: string | null;
  result?: { transaction?: string; outcome?: string; cause?: string | null; previous_version?: string } | null;
}

export function updateExplanationKey(code: string): string {
  if (code === "UPDATE_DRAIN_TIMEOUT") return "updateReasonDrainTimeout";
  if (code === "UPDATE_ROLLED_BACK") return "updateReasonRollback";
  if (code === "UPDATE_ROLLBACK_UNAVAILABLE") return "updateReasonRollbackUnavailable";
  if (code === "UPDATE_INSTALL_FAILED") return "updateReasonInstall";
  if (code === "UPDATE_HEALTH_TIMEOUT" || code === "UPDATE_HEALTH_FAILED") return "updateReasonHealth";
  if (code.includes("RECOVERY") || code === "UPDATE_RESTORE_FAILED") return "updateReasonRecovery";
  if (code.includes("INTERRUPTED") || code === "SERVER_RESTARTED") return "updateReasonInterrupted";
  if (["JOURNAL", "STORAGE", "BACKUP"].some((word) => code.includes(word))) return "updateReasonStorage";
  if (["SIGNATURE", "DIGEST", "SHA256", "IDENTITY", "SIZE_MISMATCH"].some((word) => code.includes(word))) return "updateReasonVerification";
  if (["DOWNLOAD", "NETWORK", "KELDO_UNAVAILABLE"].some((word) => code.includes(word))) return "updateReasonDownload";
  return "updateReasonGeneric";
}

const finishedPhases = ["completed", "cancelled", "failed", "recovered"];
const localPhases = ["recovery_required", "reboot_required"];

/** The transaction the active tab shows, if any. */
export function shownTransaction(status: UpdateStatus | null): Transaction | null {
  const transaction = status?.transaction ?? null;
  if (!transaction) return null;
  return status?.pending || localPhases.includes(transaction.phase ?? "") ? transaction : null;
}

/** The phase as shown: packages already verified wait for running requests while the update is pending. */
export function shownPhase(transaction: Transaction, pending: boolean): string {
  return transaction.phase === "ready" && pending ? "draining" : transaction.phase ?? "downloading";
}

export const cancelOffered = (phase: string | undefined) => phase === "downloading" || phase === "ready";
export const needsLocalRecovery = (phase: string | undefined) => localPhases.includes(phase ?? "");

function updateOperations(operations: readonly UpdateOperation[] | undefined): UpdateOperation[] {
  return (operations ?? []).filter((operation) => operation.kind === "update");
}

/** Running update operations besides the pending one and the shown transaction's. */
export function otherRunningUpdates(operations: readonly UpdateOperation[] | undefined, status: UpdateStatus | null): UpdateOperation[] {
  const shown = shownTransaction(status);
  return updateOperations(operations).filter(
    (operation) =>
      operation.status === "running" &&
      operation.id !== status?.pending?.operation &&
      !(shown && operation.result?.transaction === shown.id),
  );
}

export function historyOperations(operations: readonly UpdateOperation[] | undefined): UpdateOperation[] {
  return updateOperations(operations)
    .filter((operation) => operation.status === "completed" || operation.status === "failed" || operation.status === "cancelled")
    .sort((a, b) => (b.created_at ?? 0) - (a.created_at ?? 0) || (a.id < b.id ? 1 : a.id > b.id ? -1 : 0));
}

/** The state a history entry reads as. */
export function historyState(operation: UpdateOperation): string {
  const outcome = operation.result?.outcome ?? operation.phase ?? "";
  if (["completed", "cancelled", "recovered", "recovery_required", "reboot_required"].includes(outcome)) return outcome;
  if (operation.status === "failed" || operation.status === "cancelled") return operation.status;
  if (["downloading", "ready", "draining", "applying", "restarting", "recovering"].includes(outcome)) return outcome;
  return "downloading";
}

export function historyCause(operation: UpdateOperation): string | null {
  return operation.result?.cause ?? operation.error ?? null;
}

export function unavailableReason(status: UpdateStatus | null, releases: Releases | null): string | null {
  return status?.unavailable_reason || releases?.unavailable_reason || null;
}

export function availabilityKey(status: UpdateStatus | null, releases: Releases | null): string {
  if (unavailableReason(status, releases)) return "updateUnavailable";
  if (!releases) return "loading";
  return (releases.data ?? []).length > 0 ? "updateAvailable" : "noRelease";
}

const installReasons = ["UPDATER_NOT_INSTALLED", "UPDATER_SERVICE_REQUIRED", "UPDATE_DATA_DIRECTORY_UNSUPPORTED"];

export function installHelpKey(reason: string | null, platform: string | undefined): string | null {
  if (!reason || !installReasons.includes(reason)) return null;
  if (platform === "windows") return "updateInstallHelpWindows";
  if (platform === "linux") return "updateInstallHelpLinux";
  return "updateInstallHelp";
}

export function mibText(size: number | undefined, language: string): string {
  const value = (typeof size === "number" && Number.isFinite(size) ? size : 0) / 1024 / 1024;
  return new Intl.NumberFormat(language, { minimumFractionDigits: 1, maximumFractionDigits: 1 }).format(value) + " MiB";
}

// Preferences: the two waits are edited in minutes and stored in seconds.

export const drainMinutes = { min: 0.5, max: 1440 };
export const healthMinutes = { min: 0.5, max: 10 };

export interface Preferences {
  prereleases: boolean;
  drain: string;
  health: string;
}

type Settings = Record<string, unknown>;

export function minutesText(seconds: unknown): string {
  return typeof seconds === "number" && Number.isFinite(seconds) ? String(seconds / 60) : "";
}

/** Whole seconds for a minutes text within bounds; null when empty or outside them. */
export function secondsOf(minutes: string, bounds: { min: number; max: number }): number | null {
  if (minutes.trim() === "") return null;
  const value = Number(minutes);
  if (!Number.isFinite(value) || value < bounds.min || value > bounds.max) return null;
  return Math.round(value * 60);
}

export function preferencesOf(settings: Settings): Preferences {
  return {
    prereleases: settings.update_prereleases === true,
    drain: minutesText(settings.update_drain_timeout_seconds),
    health: minutesText(settings.update_health_timeout_seconds),
  };
}

export function preferencesDirty(draft: Preferences, saved: Settings): boolean {
  return (
    draft.prereleases !== (saved.update_prereleases === true) ||
    secondsOf(draft.drain, { min: -Infinity, max: Infinity }) !== saved.update_drain_timeout_seconds ||
    secondsOf(draft.health, { min: -Infinity, max: Infinity }) !== saved.update_health_timeout_seconds
  );
}

/** The settings record to send, or null while a field is empty or out of bounds. */
export function settingsWithPreferences(record: Settings, draft: Preferences): Settings | null {
  const drain = secondsOf(draft.drain, drainMinutes);
  const health = secondsOf(draft.health, healthMinutes);
  if (drain === null || health === null) return null;
  return { ...record, update_prereleases: draft.prereleases, update_drain_timeout_seconds: drain, update_health_timeout_seconds: health };
}

// Polling.

export type Request = (path: string) => Promise<unknown>;

export interface PollEvents {
  status: (status: UpdateStatus) => void;
  releases: (releases: Releases) => void;
  settings: (settings: Settings) => void;
  reconnecting: (on: boolean) => void;
  failure: (failure: unknown) => void;
  loginRequired: () => void;
  /** The followed update ended: show the history, once. */
  finished: () => void;
}

export const pollIntervalMs = 2000;
/** The longest wait between two release lists while the list keeps failing. */
export const releasesBackoffLimitMs = 60_000;

/** Follows the update status every 2 s, through the failures of a restarting server. */
export class UpdatePoller {
  private running = false;
  private alive = false;
  private timer: ReturnType<typeof setInterval> | null = null;
  private followed: string | null;
  // The release list is asked for again only after this delay, doubled at
  // each failure, so an unavailable catalog is not asked every 2 s.
  private releasesDelayMs = pollIntervalMs;
  private releasesDueAt = 0;

  constructor(private readonly request: Request, private readonly events: PollEvents) {
    this.followed = sessionStorage.getItem(updatePendingKey);
  }

  start() {
    this.alive = true;
    void this.poll();
    this.timer = setInterval(() => void this.poll(), pollIntervalMs);
  }

  stop() {
    this.alive = false;
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  /** This page started an update: follow it across reloads. */
  follow(transaction: string) {
    this.followed = transaction;
    this.releasesDelayMs = pollIntervalMs;
    this.releasesDueAt = 0;
    sessionStorage.setItem(updatePendingKey, transaction);
  }

  async poll() {
    if (this.running || !this.alive) return;
    this.running = true;
    try {
      let status: UpdateStatus;
      try {
        status = (await this.request("/updates")) as UpdateStatus;
      } catch (failure) {
        if (!this.alive) return;
        if (isSignInRequired(failure)) this.events.loginRequired();
        else this.events.reconnecting(true);
        return;
      }
      if (!this.alive) return;
      this.events.reconnecting(false);
      this.events.status(status);
      this.track(status);
      const askReleases = Date.now() >= this.releasesDueAt;
      const [releases, settings] = await Promise.allSettled([
        askReleases ? this.request("/releases") : Promise.resolve(null),
        this.request("/settings"),
      ]);
      if (!this.alive) return;
      if (releases.status === "fulfilled") {
        if (askReleases) {
          this.releasesDelayMs = pollIntervalMs;
          this.releasesDueAt = 0;
          this.events.releases(releases.value as Releases);
        }
      } else {
        this.releasesDueAt = Date.now() + this.releasesDelayMs;
        this.releasesDelayMs = Math.min(this.releasesDelayMs * 2, releasesBackoffLimitMs);
        // 503: the server cannot list releases now, which the page shows as
        // updates being unavailable, not as a failed update.
        const failure = releases.reason;
        if (failure instanceof ApiFailure && failure.status === 503)
          this.events.releases({ data: [], unavailable_reason: failure.code });
        else this.events.failure(failure);
      }
      if (settings.status === "fulfilled") this.events.settings(settings.value as Settings);
      else this.events.failure(settings.reason);
    } finally {
      this.running = false;
    }
  }

  private track(status: UpdateStatus) {
    const transaction = status.transaction ?? null;
    if (status.pending) {
      if (transaction?.id) this.followed = transaction.id;
      return;
    }
    if (!transaction || !finishedPhases.includes(transaction.phase ?? "") || transaction.id !== this.followed) return;
    this.followed = null;
    sessionStorage.removeItem(updatePendingKey);
    this.events.finished();
  }
}
