// Installations under way, as the overview and the models page show them beside the catalog's dialog.
import { stoppedCodes } from "./catalog";
import type { Component, Operation } from "./models";

/** The installations still running, oldest first: one per offer, as the server runs them. */
export function runningInstalls(operations: Operation[]): Operation[] {
  return operations
    .filter((o) => o.kind === "install" && o.status === "running" && typeof o.target === "string")
    .sort((a, b) => (a.created_at ?? 0) - (b.created_at ?? 0));
}

/**
 * Whether a running installation still preparing waits for another's download: the server installs
 * one at a time, in the order they were started, so one is held while an earlier one runs or another
 * is past preparing.
 */
export function waitsItsTurn(operation: Operation, operations: readonly Operation[]): boolean {
  if (operation.kind !== "install" || operation.status !== "running" || operation.cancelled) return false;
  if ((operation.phase ?? "preparing") !== "preparing") return false;
  return operations.some((other) =>
    other.id !== operation.id && other.kind === "install" && other.status === "running" &&
    ((other.phase ?? "preparing") !== "preparing" || (other.created_at ?? 0) < (operation.created_at ?? 0)));
}

/**
 * What the overview and My models list: the installations running (their turn to come, an attempt
 * to come, resumed after a restart of the server, or at work), and the newest installation of an
 * offer that a stop of the server left waiting for a Retry, unless the offer got installed since.
 * Oldest first.
 */
export function installsUnderWay(operations: Operation[], installed: Pick<Component, "id">[]): Operation[] {
  const newest = new Map<string, Operation>();
  for (const o of operations)
    if (o.kind === "install" && typeof o.target === "string" && (o.created_at ?? 0) >= (newest.get(o.target)?.created_at ?? -1))
      newest.set(o.target, o);
  const waiting = [...newest.values()].filter(
    (o) => o.status === "failed" && stoppedCodes.has(o.error ?? "") && !installed.some((c) => c.id === o.target),
  );
  return [...runningInstalls(operations), ...waiting].sort((a, b) => (a.created_at ?? 0) - (b.created_at ?? 0));
}
