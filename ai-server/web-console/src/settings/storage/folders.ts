// The folder picker's calls: one browse at a time whose stale replies are
// dropped, and a creation whose lost answer is reported, never repeated.
import { ApiFailure, consoleApiRequest, failureText } from "../../frame/api";

export interface Folder {
  path: string;
  name?: string;
  can_select?: boolean;
  volume?: { display_name?: string; label?: string; mount_path?: string };
}

export interface FolderListing {
  server?: string;
  platform?: string;
  roots?: Folder[];
  roots_truncated?: boolean;
  current?: Folder | null;
  parent?: string | null;
  ancestors?: Folder[];
  folders?: Folder[];
  truncated?: boolean;
}

export type Request = (path: string, method: string, body: unknown, signal: AbortSignal) => Promise<unknown>;
export const serverRequest: Request = (path, method, body, signal) => consoleApiRequest(path, method, body, signal);

export const browseTimeoutMs = 7000;
export const createTimeoutMs = 12000;
export const creationToVerify = "SERVER_FOLDER_CREATION_TO_VERIFY";

export function folderErrorKey(code: string): string {
  if (code === "SERVER_FOLDER_PERMISSION_DENIED") return "folder.permission";
  if (code === "SERVER_FOLDER_EXISTS") return "folder.exists";
  if (code === "SERVER_FOLDER_NAME_INVALID") return "folder.invalidName";
  if (code === creationToVerify) return "folder.creationUncertain";
  if (code.includes("LOCATION") || code.includes("MOUNT")) return "folder.reserved";
  if (code === "SERVER_FOLDER_CHANGED") return "folder.changed";
  return "folder.unavailable";
}

export type BrowseOutcome = { kind: "listing"; listing: FolderListing } | { kind: "failure"; code: string } | { kind: "stale" };

/** Browses one at a time: a new browse aborts the running one, and only the latest reply counts. */
export class FolderBrowser {
  private generation = 0;
  private running: AbortController | null = null;

  constructor(private readonly request: Request) {}

  async browse(path: string | null): Promise<BrowseOutcome> {
    this.running?.abort();
    const controller = new AbortController();
    this.running = controller;
    const mine = ++this.generation;
    const timer = setTimeout(() => controller.abort(), browseTimeoutMs);
    try {
      const body = path ? { path } : {};
      const reply = (await this.request("/component-storage/folders", "POST", body, controller.signal)) as FolderListing;
      return mine === this.generation ? { kind: "listing", listing: reply } : { kind: "stale" };
    } catch (failure) {
      return mine === this.generation ? { kind: "failure", code: failureText(failure) } : { kind: "stale" };
    } finally {
      clearTimeout(timer);
      if (this.running === controller) this.running = null;
    }
  }

  /** Drops whatever is running; its reply is then stale. */
  close() {
    this.generation++;
    this.running?.abort();
    this.running = null;
  }
}

export type CreateOutcome = { kind: "created"; path: string } | { kind: "failure"; code: string };

/** A refusal (4xx) names its code; anything else may have created the folder. */
export async function createFolder(request: Request, parent: string, name: string): Promise<CreateOutcome> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), createTimeoutMs);
  try {
    const reply = (await request("/component-storage/folders/create", "POST", { parent, name }, controller.signal)) as {
      created?: { path?: unknown };
    };
    const path = reply?.created?.path;
    if (typeof path !== "string" || !path) return { kind: "failure", code: creationToVerify };
    return { kind: "created", path };
  } catch (failure) {
    if (failure instanceof ApiFailure && failure.status >= 400 && failure.status < 500) return { kind: "failure", code: failure.code };
    return { kind: "failure", code: creationToVerify };
  } finally {
    clearTimeout(timer);
  }
}

export function folderNameValid(name: string): boolean {
  return name.trim() !== "" && [...name].length <= 255;
}

/** The side list's root that holds the current path, compared without case. */
export function currentRootPath(roots: readonly Folder[] | undefined, current: string): string | null {
  const lower = current.toLowerCase();
  let best: string | null = null;
  for (const root of roots ?? [])
    if (root.path && lower.startsWith(root.path.toLowerCase()) && (!best || root.path.length > best.length)) best = root.path;
  return best;
}
