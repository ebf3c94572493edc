// One cycle of the console's polling: which calls the current page needs,
// and how their replies land in the view data.
import { consoleApiRequest } from "./api";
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
}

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
  const firstFailure = outcomes.find((outcome) => outcome.status === "rejected") as PromiseRejectedResult | undefined;
  const catalogIndex = calls.findIndex((call) => call.method === "POST");
  const catalogOutcome = catalogIndex >= 0 ? outcomes[catalogIndex] : undefined;
  return {
    replies,
    failure: firstFailure ? firstFailure.reason : null,
    statusFailed: outcomes[0].status === "rejected",
    catalogRefreshed: catalogOutcome?.status === "fulfilled",
    catalogRefreshError: catalogOutcome?.status === "rejected" ? catalogOutcome.reason : null,
  };
}
