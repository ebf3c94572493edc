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

/** Minutes as entered, to whole seconds; null outside 0 to 1440. */
export function idleSecondsOf(minutes: number): number | null {
  if (!Number.isFinite(minutes) || minutes < 0 || minutes > maxIdleMinutes) return null;
  return Math.round(minutes * 60);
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
