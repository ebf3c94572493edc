// One cycle of the console's polling: which calls the current page needs,
// and how their replies land in the view data.
import { ApiFailure, consoleApiRequest } from "./api";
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

/**
 * The calls of one cycle, in the order whose first failure the cycle reports.
 * The catalog is refreshed when asked (`catalogRefresh`), else read; neither
 * while a refresh is still on its way (`catalogBusy`).
 */
export function cycleCalls(view: View, catalogRefresh: boolean, catalogBusy = false): Call[] {
  const calls: Call[] = [
    { name: "status", path: "/status" },
    { name: "security", path: "/security" },
    { name: "installed", path: "/installed" },
    { name: "operations", path: "/operations" },
  ];
  const catalogTab = view.page === "models" && view.modelsTab === "catalog";
  if (catalogTab && !catalogBusy)
    calls.push(catalogRefresh ? { name: "catalog", path: "/catalog/refresh", method: "POST" } : { name: "catalog", path: "/catalog" });
  if (view.page === "queue") calls.push({ name: "jobs", path: "/jobs" });
  if (view.page === "settings")
    calls.push({ name: "clients", path: "/clients" }, { name: "settings", path: "/settings" }, { name: "componentStorage", path: "/component-storage" });
  if (view.page === "overview" || catalogTab) calls.push({ name: "hardware", path: "/hardware" });
  return calls;
}

/**
 * The catalog asks the public services, whose limits are shared by everyone
 * behind one address, only when a person asks: a forced cycle (the page
 * opened, a Retry) or an action. Never on a clock.
 */
export interface CycleState {
  /** A refresh of the catalog on its way, of a cycle or of an action. */
  catalogRefreshing: boolean;
}

export interface CycleResult {
  replies: ViewData;
  failure: unknown | null;
  statusFailed: boolean;
  catalogRefreshed: boolean;
  catalogRefreshError: unknown | null;
  /** What the catalog call of this cycle says of the build's catalog service; null without one. */
  catalogService: CatalogService | null;
}

/** Whether this build has a catalog service to install models from, as far as the console knows. */
export type CatalogService = "unknown" | "present" | "missing";

/** A build without a catalog service: a state of the catalog, not a failure to report or retry. */
export const catalogServiceMissing = (failure: unknown) => failure instanceof ApiFailure && failure.code === "KELDO_CREDENTIAL_MISSING";

/**
 * What one answer of the catalog says of the service: its refusal for want of
 * a credential, or any reply of a service that exists (a failed fetch included).
 * An answer that never came (or a sign-in) says nothing.
 */
export function catalogServiceOf(outcome: PromiseSettledResult<unknown>): CatalogService {
  if (outcome.status === "fulfilled") return "present";
  if (catalogServiceMissing(outcome.reason)) return "missing";
  const status = outcome.reason instanceof ApiFailure ? outcome.reason.status : 0;
  return status === 0 || status === 401 ? "unknown" : "present";
}

/**
 * The catalog service as the server's status states it, else as the catalog's
 * own answers showed it: the overview and the models page know it before any
 * catalog call.
 */
export function catalogServiceOfStatus(status: Record<string, unknown> | undefined, answered: CatalogService): CatalogService {
  const stated = status?.catalog_service;
  if (typeof stated === "boolean") return stated ? "present" : "missing";
  return answered;
}

type Request = (path: string, method?: string) => Promise<unknown>;

export async function runCycle(
  view: View,
  forced: boolean,
  state: CycleState,
  request: Request = (path, method) => consoleApiRequest(path, method),
  onReply: (name: keyof ViewData, reply: Record<string, unknown>) => void = () => {},
  onCatalogRefreshing: (refreshing: boolean) => void = () => {},
): Promise<CycleResult> {
  const calls = cycleCalls(view, forced, state.catalogRefreshing);
  const replies: ViewData = {};
  const outcomes = await Promise.allSettled(
    calls.map(async (call) => {
      const refreshing = call.method === "POST";
      if (refreshing) {
        state.catalogRefreshing = true;
        onCatalogRefreshing(true);
      }
      try {
        const reply = (await request(call.path, call.method)) as Record<string, unknown>;
        replies[call.name] = reply;
        onReply(call.name, reply);
      } finally {
        if (refreshing) {
          state.catalogRefreshing = false;
          onCatalogRefreshing(false);
        }
      }
    }),
  );
  const catalogIndex = calls.findIndex((call) => call.name === "catalog");
  const catalogOutcome = catalogIndex >= 0 ? outcomes[catalogIndex] : undefined;
  const catalogService = catalogOutcome ? catalogServiceOf(catalogOutcome) : null;
  const catalogMissing = catalogService === "missing";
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
    catalogService,
  };
}
