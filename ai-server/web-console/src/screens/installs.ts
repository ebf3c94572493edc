// Installations under way, as the overview and the models page show them beside the catalog's dialog.
import type { Operation } from "./models";

/** The installations still running, oldest first: one per offer, as the server runs them. */
export function runningInstalls(operations: Operation[]): Operation[] {
  return operations
    .filter((o) => o.kind === "install" && o.status === "running" && typeof o.target === "string")
    .sort((a, b) => (a.created_at ?? 0) - (b.created_at ?? 0));
}
