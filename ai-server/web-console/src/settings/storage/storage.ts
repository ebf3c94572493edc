// The storage tab's rules: which components stay outside the chosen folder,
// when the tab is busy, which operation it shows and how refusals read.
import type { RefusedEntry } from "../../frame/api";

export interface StorageLocation {
  id: string;
  name?: string;
  kind?: string;
  directory: string;
}

export interface ComponentStorage {
  revision?: number;
  root?: string;
  locations?: StorageLocation[];
  migrating?: boolean;
  recovery_pending?: boolean;
}

export interface StoragePlan {
  revision: number;
  plan_token: string;
  root: string;
  components: number;
  bytes: number;
  available_bytes: number;
  can_move: boolean;
}

export interface Operation {
  id: string;
  kind?: string;
  status?: string;
  phase?: string | null;
  bytes?: number;
  total?: number;
  error?: string | null;
  created_at?: number;
  result?: Record<string, unknown> | null;
}

export function isUnfinished(operation: Operation): boolean {
  return operation.status !== "completed" && operation.status !== "failed" && operation.status !== "cancelled";
}

/** The separator a root's children are written with. */
function childPrefix(root: string): string {
  if (root.endsWith("\\") || root.endsWith("/")) return root;
  return root + (root.includes("\\") ? "\\" : "/");
}

/** Locations whose directory lies outside the root: components that stay where they were. */
export function retainedLocations(root: string, locations: readonly StorageLocation[] | undefined): StorageLocation[] {
  const prefix = childPrefix(root);
  return (locations ?? []).filter((location) => !location.directory.startsWith(prefix));
}

/** The unfinished storage operation if any, else the most recently created one. */
export function shownStorageOperation(operations: readonly Operation[] | undefined): Operation | null {
  const storage = (operations ?? []).filter((operation) => operation.kind === "storage");
  const unfinished = storage.find(isUnfinished);
  if (unfinished) return unfinished;
  let newest: Operation | null = null;
  for (const operation of storage) if (!newest || (operation.created_at ?? 0) > (newest.created_at ?? 0)) newest = operation;
  return newest;
}

export function storageBusy(callRunning: boolean, operation: Operation | null, record: ComponentStorage | undefined): boolean {
  return callRunning || (operation !== null && isUnfinished(operation)) || record?.migrating === true;
}

export function saveDisabled(busy: boolean, record: ComponentStorage | undefined, draft: string): boolean {
  if (busy || !record || typeof record.root !== "string" || record.recovery_pending === true) return true;
  return draft === record.root && retainedLocations(record.root, record.locations).length === 0;
}

export interface PathDraft {
  base: string;
  draft: string;
}

/** A new saved root carries the draft along unless the administrator typed something else. */
export function followRoot(current: PathDraft | null, root: string): PathDraft {
  if (!current) return { base: root, draft: root };
  const keepsEdit = current.draft !== current.base && current.draft !== root;
  return { base: root, draft: keepsEdit ? current.draft : root };
}

export function storageErrorKey(code: string): string {
  if (code === "REVISION_CONFLICT") return "storage.errorChanged";
  if (code.includes("PERMISSION")) return "storage.errorPermission";
  if (code.includes("SPACE")) return "storage.errorSpace";
  // A stray file of an installed component's folder is not the chosen folder's fault.
  if (code.includes("UNMANAGED")) return "storage.errorUnmanaged";
  if (code.includes("CONFLICT")) return "storage.errorConflict";
  if (code.includes("BUSY")) return "storage.errorBusy";
  // A file is no wrong kind of path: it names what is in the way.
  if (code === "COMPONENT_STORAGE_NOT_FOLDER") return "storage.errorNotFolder";
  if (code.includes("LOCATION")) return "storage.errorPath";
  if (code.includes("CHANGED")) return "storage.errorChanged";
  if (code.includes("RECOVERY") || code.includes("SERVER_RESTARTED")) return "storage.errorRecovery";
  if (code.includes("INTEGRITY")) return "storage.errorIntegrity";
  return "error";
}

/**
 * How a refusal that names an entry on disk reads: which text, with the
 * entry's name inside its folder and that folder. Null for any other refusal.
 */
export function refusedEntryText(code: string, entry: RefusedEntry | null): { key: string; values: Record<string, string> } | null {
  if (!entry) return null;
  const keys: Record<string, string> = {
    COMPONENT_STORAGE_CONFLICT: "storage.conflictFolder",
    COMPONENT_UNMANAGED_FILES: "storage.unmanagedFile",
    COMPONENT_STORAGE_NOT_FOLDER: "storage.notFolder",
  };
  const key = Object.hasOwn(keys, code) ? keys[code] : null;
  if (!key) return null;
  const prefix = childPrefix(entry.folder);
  const name = entry.path.startsWith(prefix) ? entry.path.slice(prefix.length) : entry.path;
  return { key, values: { entry: name, folder: entry.folder } };
}

export function operationTextKey(operation: Operation): string {
  switch (operation.status) {
    case "completed":
      return "storage.success";
    case "cancelled":
      return "storage.cancelled";
    case "failed":
      return "error";
  }
  if (operation.phase === "verifying") return "storage.verifying";
  if (operation.phase === "switching") return "storage.switching";
  return "storage.copying";
}

/** Bytes in GiB from one GiB up, else in MiB, at most two fraction digits: a small move never reads as none. */
export function sizeText(bytes: number | undefined, language: string): string {
  const value = typeof bytes === "number" && Number.isFinite(bytes) ? bytes : 0;
  const [amount, unit] = value >= 1024 ** 3 ? [value / 1024 ** 3, "GiB"] : [value / 1024 ** 2, "MiB"];
  return new Intl.NumberFormat(language, { maximumFractionDigits: 2 }).format(amount) + " " + unit;
}
