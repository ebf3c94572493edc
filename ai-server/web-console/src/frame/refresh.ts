// One cycle of the console's polling: which calls the current page needs,
// and how their replies land in the view data.
import { ApiFailure, consoleApiRequest } from "./api";
import { catalogNeedsRefresh } from "./indicators";
import type { View } from "./address";

export type ViewData = Partial<Record<
  "status" | "security" | "installed" | "operations" | "catalog" | "jobs" | "clients" | "settings" | "componentStorage" | "hardware",
  Record<string, unknown>
>>;

export interface Call {
  name: keyof ViewData;
  path: string;
  method?: string;
}

/** The calls of one cycle, in the order whose first failure the cycle reports. */
export function cycleCalls(view: View, catalogRefresh: boolean): Call[] {
  const calls: Call[] = [
    { name: "status", path: "/status" },
    { name: "security", path: "/security" },
    { name: "installed", path: "/installed" },
    { name: "operations", path: "/operations" },
  ];
  const catalogTab = view.page === "models" && view.modelsTab === "catalog";
  if (catalogTab) calls.push(catalogRefresh ? { name: "catalog", path: "/catalog/refresh", method: "POST" } : { name: "catalog", path: "/catalog" });
  if (view.page === "queue") calls.push({ name: "jobs", path: "/jobs" });
  if (view.page === "settings")
    calls.push({ name: "clients", path: "/clients" }, { name: "settings", path: "/settings" }, { name: "componentStorage", path: "/component-storage" });
  if (view.page === "overview" || catalogTab) calls.push({ name: "hardware", path: "/hardware" });
  return calls;
}

export interface CycleState {
  lastCatalogRefreshAt: number | null;
}

export interface CycleResult {
  replies: ViewData;
  failure: unknown | null;
  statusFailed: boolean;
  catalogRefreshed: boolean;
  catalogRefreshError: unknown | null;
  /** Whether the catalog call of this cycle found no catalog service in this build; null without one. */
  catalogMissing: boolean | null;
}

/** A build without a catalog service: a state of the catalog, not a failure to report or retry. */
export const catalogServiceMissing = (failure: unknown) => failure instanceof ApiFailure && failure.code === "KELDO_CREDENTIAL_MISSING";

type Request = (path: string, method?: string) => Promise<unknown>;

export async function runCycle(
  view: View,
  forced: boolean,
  state: CycleState,
  now: () => number,
  request: Request = (path, method) => consoleApiRequest(path, method),
  onReply: (name: keyof ViewData, reply: Record<string, unknown>) => void = () => {},
): Promise<CycleResult> {
  const refresh = catalogNeedsRefresh(forced, state.lastCatalogRefreshAt, now());
  const calls = cycleCalls(view, refresh);
  if (calls.some((call) => call.method === "POST")) state.lastCatalogRefreshAt = now();
  const replies: ViewData = {};
  const outcomes = await Promise.allSettled(
    calls.map(async (call) => {
      const reply = (await request(call.path, call.method)) as Record<string, unknown>;
      replies[call.name] = reply;
      onReply(call.name, reply);
    }),
  );
  const catalogIndex = calls.findIndex((call) => call.name === "catalog");
  const catalogOutcome = catalogIndex >= 0 ? outcomes[catalogIndex] : undefined;
  const catalogMissing = catalogOutcome ? catalogOutcome.status === "rejected" && catalogServiceMissing(catalogOutcome.reason) : null;
  const firstFailure = outcomes.find((outcome, index) => outcome.status === "rejected" && !(index === catalogIndex && catalogMissing)) as
    | PromiseRejectedResult
    | undefined;
  const refreshed = catalogIndex >= 0 && calls[catalogIndex].method === "POST";
  return {
    replies,
    failure: firstFailure ? firstFailure.reason : null,
    statusFailed: outcomes[0].status === "rejected",
    catalogRefreshed: refreshed && catalogOutcome?.status === "fulfilled",
    catalogRefreshError: refreshed && catalogOutcome?.status === "rejected" && !catalogMissing ? catalogOutcome.reason : null,
    catalogMissing,
  };
}
