// The server tab's rules: which edits make the draft dirty, which need the
// network review, the idle time in minutes, and merging settings saved by
// another tab.

export type Settings = Record<string, unknown>;

export const editedFields = ["name", "port", "access", "diagnostic_logs", "result_retention_seconds", "idle_timeout_seconds"] as const;
export type EditedField = (typeof editedFields)[number];

function same(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

export function changedFields(draft: Settings, base: Settings): EditedField[] {
  return editedFields.filter((field) => !same(draft[field], base[field]));
}

export function isDirty(draft: Settings | null, base: Settings | null): boolean {
  return !!draft && !!base && changedFields(draft, base).length > 0;
}

/** A new port or access mode can cut the administrator off: it is reviewed first. */
export function needsNetworkReview(draft: Settings, base: Settings): boolean {
  return !same(draft.port, base.port) || !same(draft.access, base.access);
}

export const maxIdleMinutes = 1440;

/** The idle time as the form shows it. */
export function idleMinutesOf(seconds: unknown): number {
  return typeof seconds === "number" && Number.isFinite(seconds) ? seconds / 60 : 0;
}

/** Minutes as entered, to whole seconds; null outside 0 to 1440, and below the server's 10 seconds but for 0. */
export function idleSecondsOf(minutes: number): number | null {
  if (!Number.isFinite(minutes) || minutes < 0 || minutes > maxIdleMinutes) return null;
  const seconds = Math.round(minutes * 60);
  return seconds === 0 || seconds >= 10 ? seconds : null;
}

const within = (value: unknown, low: number, high: number) =>
  typeof value === "number" && Number.isInteger(value) && value >= low && value <= high;

export type FormField = "name" | "port" | "retention" | "idle";

/**
 * The form's fields whose values the server would refuse, each with the text
 * that names its range: the form says so before anything is sent.
 */
export function fieldProblems(draft: Settings, minutesText: string): Partial<Record<FormField, string>> {
  const problems: Partial<Record<FormField, string>> = {};
  const name = typeof draft.name === "string" ? new TextEncoder().encode(draft.name).length : 0;
  if (name < 1 || name > 128) problems.name = "settings.nameRange";
  if (!within(draft.port, 1, 65535)) problems.port = "settings.portRange";
  if (!within(draft.result_retention_seconds, 1, 86400)) problems.retention = "settings.retentionRange";
  if (minutesText.trim() === "" || idleSecondsOf(Number(minutesText)) === null) problems.idle = "settings.idleRange";
  return problems;
}

/**
 * Settings another tab saved, merged into this tab's draft: the fields being
 * edited keep their edits; when the other save also changed one of them, the
 * draft keeps its old revision so that saving it meets the server's conflict
 * instead of overwriting that change.
 */
export function mergeSavedElsewhere(oldBase: Settings, oldDraft: Settings, saved: Settings): Settings {
  const kept = changedFields(oldDraft, oldBase);
  const draft: Settings = { ...saved };
  for (const field of kept) draft[field] = oldDraft[field];
  if (kept.some((field) => !same(saved[field], oldBase[field]))) draft.revision = oldDraft.revision;
  return draft;
}
