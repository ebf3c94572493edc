// The catalog tab's rules: model classes, the server's advice, offer buttons,
// installation plans and the progress of a followed installation.
import type { Component, Operation } from "./models";

export const modelClasses = [
  { id: "mini", name: "Mini", gib: 4 },
  { id: "basic", name: "Basic", gib: 8 },
  { id: "medium", name: "Medium", gib: 16 },
  { id: "advanced", name: "Advanced", gib: 32 },
] as const;
export type ClassId = (typeof modelClasses)[number]["id"];

export interface Offer {
  id: string;
  kind?: string;
  name?: string;
  version?: string;
  license?: string;
  /** A hub repository whose files are read only by an account that accepted its terms. */
  gated?: string;
  capabilities?: string[];
  download_bytes?: number;
  model_info?: {
    model_id?: string | null;
    tier?: string | null;
    quantization?: string | null;
    minimum_ram_bytes?: number | null;
    minimum_vram_bytes?: number | null;
    maximum_context?: number | null;
    qualification?: Record<string, unknown> | null;
    evidence_documents?: unknown;
  } | null;
}

export interface Recommendation {
  tier?: string | null;
  basis?: string;
  dedicated_vram_bytes?: number | null;
  reserved_ram_bytes?: number | null;
  shared_limit_bytes?: number | null;
  current_memory_pressure?: boolean;
  ram_class_table?: {
    class?: string;
    minimum_total_ram_bytes?: number | null;
    estimated_ram_budget_bytes?: number | null;
    estimated_gpu_allocation_bytes?: number | null;
  }[];
}

export function modelOffers(catalog: Record<string, unknown> | undefined): Offer[] {
  const offers = (catalog?.catalog as { offers?: unknown } | undefined)?.offers;
  return Array.isArray(offers) ? (offers as Offer[]).filter((o) => o && typeof o.id === "string" && o.kind === "model") : [];
}

export function classOf(id: string | null | undefined) {
  return modelClasses.find((c) => c.id === id) ?? null;
}

export const offerClass = (offer: Offer) => classOf(offer.model_info?.tier);

/** The shown filter: the administrator's choice, else the recommended class once an offer carries a class. */
export function shownFilter(chosen: ClassId | "all" | null, recommended: string | null | undefined, offers: Offer[]): ClassId | "all" {
  if (chosen) return chosen;
  const tier = classOf(recommended);
  return tier && offers.some((o) => offerClass(o) !== null) ? tier.id : "all";
}

export function offersOfFilter(offers: Offer[], filter: ClassId | "all"): Offer[] {
  return filter === "all" ? offers : offers.filter((o) => offerClass(o)?.id === filter);
}

/** The advice heading: a text key, with the class name for the recommended form; null before the hardware. */
export function adviceHeading(recommendation: Recommendation | undefined | null, hardwareKnown: boolean): { key: string; className?: string } {
  const tier = classOf(recommendation?.tier);
  if (tier) return { key: "mc.recommended", className: tier.name };
  if (!hardwareKnown) return { key: "loading" };
  if (recommendation?.basis === "shared_ram_table") return { key: "hw.sharedNoClass" };
  if (recommendation?.basis === "cpu") return { key: "mc.cpuAdvice" };
  return { key: "mc.unknownAdvice" };
}

export function adviceTextKey(recommendation: Recommendation | undefined | null): string {
  if (recommendation?.basis === "shared_ram_table") return "hw.sharedAdvice";
  if (classOf(recommendation?.tier)) return "mc.gpuAdvice";
  if (recommendation?.basis === "cpu") return "mc.cpuExplanation";
  return "mc.unknownExplanation";
}

/** An offer's newest install operation, unless that one completed. */
export function unfinishedInstall(operations: Operation[], offerId: string): Operation | null {
  let newest: Operation | null = null;
  for (const o of operations)
    if (o.kind === "install" && o.target === offerId && (!newest || (o.created_at ?? 0) > (newest.created_at ?? 0))) newest = o;
  return newest && newest.status !== "completed" ? newest : null;
}

export function operationsOf(reply: unknown): Operation[] {
  const list = (reply as { data?: unknown } | undefined)?.data;
  return Array.isArray(list) ? (list as Operation[]).filter((o) => o && typeof o.id === "string") : [];
}

export function offerButton(offer: Offer, installed: Component[], operations: Operation[]): "mc.alreadyInstalled" | "mc.follow" | "download" {
  if (installed.some((c) => c.id === offer.id)) return "mc.alreadyInstalled";
  return unfinishedInstall(operations, offer.id) ? "mc.follow" : "download";
}

export function lowRam(offer: Offer, memoryBytes: unknown): boolean {
  const minimum = offer.model_info?.minimum_ram_bytes;
  return typeof memoryBytes === "number" && typeof minimum === "number" && memoryBytes < minimum;
}

export function reasonKey(reason: string | null | undefined): string {
  switch (reason) {
    case "ENGINE_OFFER_MISSING": return "mc.engineMissing";
    case "INSTALLATION_SPACE_REQUIRED": return "mc.spaceRequired";
    case "ALREADY_INSTALLED": return "installed";
    case "PLATFORM_MISMATCH": return "mc.platformMismatch";
    default: return "mc.planChanged";
  }
}

/** What the plan's budget counts of the model's files, by the basis the server names. */
export function capacityBasisKey(basis: unknown): string {
  if (basis === "linked_download") return "mc.capacityLinked";
  if (basis === "copied_download") return "mc.capacityCopied";
  return "mc.capacityPolicy";
}

export function roleKey(role: string): string {
  if (role.includes("engine")) return "engine";
  if (role.includes("model")) return "model";
  return "mc.downloadCache";
}

export interface Plan {
  offer?: Component | null;
  model?: Component | null;
  engine?: Component | null;
  engines?: Component[];
  engine_reused?: boolean;
  model_download_bytes?: number;
  engine_download_bytes?: number;
  total_download_bytes?: number;
  can_install?: boolean;
  reason?: string | null;
  plan_token?: string;
  capacity?: {
    status?: string;
    assessment_basis?: string;
    missing_download_bytes?: number;
    volumes?: { id?: string; roles?: string[]; required_peak_additional_bytes?: number; available_bytes?: number }[];
  } | null;
}

/** A component as the plan names it: its name, and its version unless the name already holds it. */
export function componentLabel(component: Pick<Component, "id" | "name" | "version">): string {
  const name = component.name || component.id;
  return component.version && !name.includes(component.version) ? `${name} ${component.version}` : name;
}

export function installBody(plan: Plan, offerId: string) {
  const body: Record<string, unknown> = { offer: plan.offer?.id ?? offerId, plan_token: plan.plan_token };
  if (plan.model && plan.engine?.id) body.engine = plan.engine.id;
  return body;
}

const phases = new Set(["preparing", "downloading", "verifying", "installing", "publishing"]);

export function progressStateKey(operation: Operation): string {
  switch (operation.status) {
    // A download the server's stop cut short is interrupted, its parts kept: no failure.
    case "failed": return stoppedCodes.has(operation.error ?? "") ? "mc.interrupted" : "error";
    case "completed": return "mc.completed";
    case "cancelled": return "mc.cancelled";
    default:
      if (operation.cancelled) return "mc.cancelling";
      return "mc." + (operation.phase && phases.has(operation.phase) ? operation.phase : "preparing");
  }
}

export function progressFigures(bytes: unknown, total: unknown): { max: number; value: number; percent: number } {
  const b = typeof bytes === "number" && Number.isFinite(bytes) ? Math.max(0, bytes) : 0;
  const t = typeof total === "number" && Number.isFinite(total) ? Math.max(0, total) : 0;
  return { max: Math.max(t, 1), value: Math.min(b, t), percent: t === 0 ? 0 : Math.min(100, (b / t) * 100) };
}

const spaceCodes = new Set(["INSTALLATION_SPACE_REQUIRED", "STORAGE_SPACE_EXHAUSTED"]);
export const isSpaceFailure = (code: string | null | undefined) => !!code && spaceCodes.has(code);

/** The alert of a failed plan, install or following call: its heading key and whether the code is shown. */
export function downloadAlert(code: string): { key: string; showCode: boolean } {
  if (isSpaceFailure(code)) return { key: "mc.spaceExhausted", showCode: false };
  return { key: code === "INSTALLATION_PLAN_CHANGED" ? "mc.planChanged" : "error", showCode: true };
}

interface Qualification {
  capabilities?: { contextLength?: unknown };
  memory?: {
    method?: unknown; processLimitBytes?: unknown; observedPeakProcessVramBytes?: unknown; observedPeakProcessRamBytes?: unknown;
    physicalTargetDeviceTested?: unknown;
  };
  qualityAcceptance?: { limitations?: unknown };
  requestProfile?: unknown;
}

/** What the qualification details of an offer show. */
export function qualificationDetails(offer: Offer) {
  const q = offer.model_info?.qualification as Qualification | null | undefined;
  if (!q || typeof q !== "object") return null;
  const memory = q.memory?.method === "process-telemetry-v1" ? q.memory : null;
  const documents = offer.model_info?.evidence_documents as { measurements?: { environment?: { dedicatedVramBytes?: unknown } } } | undefined;
  const hostVram = documents?.measurements?.environment?.dedicatedVramBytes;
  const limitations = q.qualityAcceptance ? q.qualityAcceptance.limitations : undefined;
  return {
    contextLength: q.capabilities?.contextLength,
    telemetry: memory
      ? {
          processLimit: memory.processLimitBytes,
          peakVram: memory.observedPeakProcessVramBytes,
          peakRam: memory.observedPeakProcessRamBytes,
          hostVram: typeof hostVram === "number" ? hostVram : null,
          physicalUnproven: memory.physicalTargetDeviceTested === false,
        }
      : null,
    limitations: q.qualityAcceptance ? (Array.isArray(limitations) ? limitations.map(String) : []) : null,
    explicitProfile: q.requestProfile !== undefined && q.requestProfile !== null,
  };
}

/**
 * The sentence for a code of the catalog's sources, named for the source that
 * said it: the catalog service, the model hub or the engine's release list; a
 * repository's refusal; why a download failed. Null for other codes.
 */
export function catalogFailureKey(code: string): string | null {
  switch (code) {
    case "KELDO_CREDENTIAL_MISSING": return "mc.catalogNotConfigured";
    case "KELDO_AUTHENTICATION_FAILED": return "mc.catalogRefused";
    case "KELDO_UNAVAILABLE":
    case "CATALOG_UNAVAILABLE": return "mc.catalogUnreachable";
    case "HUB_UNAVAILABLE": return "mc.hubUnreachable";
    case "HUB_RATE_LIMITED": return "mc.hubRateLimited";
    case "HUB_REFUSED":
    case "INVALID_HUB_LISTING": return "mc.hubRefused";
    case "ENGINE_RELEASES_UNAVAILABLE": return "mc.releasesUnreachable";
    case "ENGINE_RELEASES_RATE_LIMITED": return "mc.releasesRateLimited";
    case "ENGINE_RELEASES_REFUSED":
    case "INVALID_ENGINE_RELEASE": return "mc.releasesRefused";
    case "ENGINE_RELEASES_TOKEN_REFUSED": return "mc.releasesTokenRefused";
    case "CATALOG_REPOSITORY_LIMIT": return "mc.repositoryLimit";
    case "HUB_REPOSITORY_GATED":
    case "HUB_REPOSITORY_NOT_FOUND":
    case "HUB_REPOSITORY_TOO_LARGE":
    case "HUB_TOKEN_REFUSED":
    case "MODEL_NOT_CHAT":
    case "MODEL_UNCHECKED": return unavailableKey(code);
    case "DOWNLOAD_FAILED": return "mc.downloadFailedWhy";
    case "INTEGRITY_FAILED": return "mc.integrityFailedWhy";
    case "ENGINE_CANNOT_RUN": return "mc.engineCannotRunWhy";
    default: return null;
  }
}

/** A refresh the model hub failed: the public catalog is the source, whatever the last listing said. */
export function isHubFailure(code: string | null | undefined): boolean {
  return !!code && (code.startsWith("HUB_") || code === "INVALID_HUB_LISTING");
}

/**
 * One repository (or the release list) that gave no offer, when it is asked again where that is
 * known, and what said so where the code is not all (the architecture of a model that is no chat
 * model, the failure that left one unchecked).
 */
export interface Unavailable {
  repository: string;
  code: string;
  retryAt: number | null;
  detail: string | null;
}

/** The hub's list when it could not be read: the last one stands in its place. */
export interface HubListFailure {
  code: string;
  retryAt: number | null;
  listedAt: number | null;
}

/** What the catalog's listing was made of: its source, search and added repositories. */
export interface Listing {
  source: string | null;
  search: string | null;
  repositories: string[];
  unavailable: Unavailable[];
  hubList: HubListFailure | null;
}

/** The repositories an administrator may add. */
export const maxAddedRepositories = 32;

export function listingOf(catalog: Record<string, unknown> | undefined): Listing {
  const listing = (catalog?.listing ?? {}) as Record<string, unknown>;
  const texts = (value: unknown) => (Array.isArray(value) ? value.filter((v): v is string => typeof v === "string") : []);
  const moment = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : null);
  const unavailable = Array.isArray(listing.unavailable)
    ? (listing.unavailable as { repository?: unknown; code?: unknown; retry_at?: unknown; detail?: unknown }[])
        .filter((u) => u && typeof u.repository === "string" && typeof u.code === "string")
        .map((u) => ({
          repository: u.repository as string,
          code: u.code as string,
          retryAt: moment(u.retry_at),
          detail: typeof u.detail === "string" && u.detail !== "" ? u.detail : null,
        }))
    : [];
  const list = listing.hub_list as { code?: unknown; retry_at?: unknown; listed_at?: unknown } | null | undefined;
  return {
    source: typeof listing.source === "string" ? listing.source : null,
    search: typeof listing.search === "string" ? listing.search : null,
    repositories: texts(listing.repositories),
    unavailable,
    hubList: list && typeof list.code === "string" ? { code: list.code, retryAt: moment(list.retry_at), listedAt: moment(list.listed_at) } : null,
  };
}

/**
 * The repositories that gave no offer, the engine's release list aside, in the listing's order:
 * each with whether the administrator added it (and may remove it).
 */
export function notOfferedOf(listing: Listing): (Unavailable & { added: boolean })[] {
  return listing.unavailable
    .filter((u) => u.repository !== engineRepository)
    .map((u) => ({ ...u, added: listing.repositories.includes(u.repository) }));
}

/** The public hub's own rule for a repository: owner/name. */
export function isRepositoryId(text: string): boolean {
  return /^[A-Za-z0-9_][A-Za-z0-9._-]{0,95}\/[A-Za-z0-9_][A-Za-z0-9._-]{0,95}$/.test(text) && !/--|\.\./.test(text);
}

/** The sentence for why a repository or the engine gave no offer. */
export function unavailableKey(code: string): string {
  switch (code) {
    case "HUB_REPOSITORY_GATED": return "mc.repositoryGated";
    case "HUB_REPOSITORY_NOT_FOUND": return "mc.repositoryNotFound";
    case "HUB_TOKEN_REFUSED": return "mc.tokenRefused";
    case "MODEL_NOT_CHAT": return "mc.modelNotChat";
    case "MODEL_UNCHECKED": return "mc.modelUnchecked";
    case "HUB_REPOSITORY_TOO_LARGE": return "mc.repositoryTooLarge";
    case "ENGINE_ASSET_MISSING": return "mc.engineAssetMissing";
    case "ENGINE_DIGEST_MISSING": return "mc.engineDigestMissing";
    default: return catalogFailureKey(code) ?? "mc.repositoryNoFiles";
  }
}

/** The engine's repository on the release list, as the listing names its reasons. */
export const engineRepository = "ggml-org/llama.cpp";

/**
 * What the listing says of the engine: why the release list gave none, when
 * it is asked again, and whether an engine is offered meanwhile (the release
 * kept, or one installed). Null when nothing is amiss.
 */
export function engineState(listing: Listing, offers: Offer[] | unknown): { key: string; retryAt: number | null; meanwhileKey: string } | null {
  const entry = listing.unavailable.find((u) => u.repository === engineRepository);
  if (!entry) return null;
  const engines = Array.isArray(offers) && offers.some((o) => o && (o as Offer).kind === "engine");
  // A release without a build for this machine has no "until then": the way out is an engine of one's own.
  const none = entry.code === "ENGINE_ASSET_MISSING" || entry.code === "ENGINE_DIGEST_MISSING" ? "mc.ownEngine" : "mc.engineNone";
  return { key: unavailableKey(entry.code), retryAt: entry.retryAt, meanwhileKey: engines ? "mc.engineMeanwhile" : none };
}

/** The offers of a catalog reply of every kind, engines included. */
export function allOffers(catalog: Record<string, unknown> | undefined): unknown {
  return (catalog?.catalog as { offers?: unknown } | undefined)?.offers;
}

// The ends of a download that a stop of the server cut short: interrupted, not failed.
export const stoppedCodes = new Set(["SERVER_RESTARTED", "SERVER_STOPPING", "SERVER_ENDED_UNCLEANLY"]);

// The ends of an installation that keep its downloaded parts: a download cut short, by the
// person, the server's stop, the network, a source that asks to wait or a full disk.
const keptCodes = new Set([
  "OPERATION_CANCELLED", "SERVER_RESTARTED", "SERVER_STOPPING", "SERVER_ENDED_UNCLEANLY", "DOWNLOAD_FAILED", "HUB_RATE_LIMITED", "HUB_UNAVAILABLE",
  "HUB_REFUSED", "ENGINE_RELEASES_RATE_LIMITED", "ENGINE_RELEASES_UNAVAILABLE", "ENGINE_RELEASES_REFUSED",
  "INSTALLATION_SPACE_REQUIRED", "STORAGE_SPACE_EXHAUSTED",
]);

/**
 * How an installation that did not complete is told, in the console and in the chat program alike:
 * the sentence of what happened (none for a cancellation, which its state says), the code beside
 * it as a detail, and what trying again does: goes on where it stopped when downloaded parts are
 * kept, downloads anew when the server deleted what came, else nothing said.
 */
export interface InstallEnd {
  key: string | null;
  code: string | null;
  retry: "resumes" | "anew" | null;
}

export function installEnd(operation: Pick<Operation, "status" | "error" | "bytes">): InstallEnd {
  const cancelled = operation.status === "cancelled" || operation.error === "OPERATION_CANCELLED";
  const code = cancelled ? null : operation.error || null;
  const held = typeof operation.bytes === "number" && operation.bytes > 0;
  const retry = (cancelled || keptCodes.has(code ?? "")) && held ? "resumes" : code === "INTEGRITY_FAILED" ? "anew" : null;
  if (cancelled) return { key: null, code, retry };
  if (code === "SERVER_ENDED_UNCLEANLY") return { key: "mc.endedUncleanlyWhy", code, retry };
  if (stoppedCodes.has(code ?? "")) return { key: "mc.stoppedWhy", code, retry };
  if (isSpaceFailure(code)) return { key: "mc.spaceExhausted", code, retry };
  // The sentence of DOWNLOAD_FAILED says itself that trying again goes on.
  return { key: (code && catalogFailureKey(code)) || "mc.installFailedWhy", code, retry: code === "DOWNLOAD_FAILED" ? null : retry };
}

/**
 * What a running download tried again after a failure says: which attempt comes and when, or
 * that it is under way (once its time has come, until bytes arrive), and the sentence of why the
 * one before failed, with its code. Null while nothing is tried again.
 */
export interface RetryNote {
  key: "mc.retryIn" | "mc.retryNow";
  attempt: number;
  attempts: number;
  /** Seconds until the attempt starts; 0 once it runs. */
  seconds: number;
  reasonKey: string;
  code: string;
  status: number | null;
}

export function retryNote(operation: Pick<Operation, "status" | "retry">, nowSeconds: number): RetryNote | null {
  const retry = operation.retry;
  if (operation.status !== "running" || !retry || typeof retry.attempt !== "number" || typeof retry.attempts !== "number") return null;
  const code = typeof retry.reason === "string" ? retry.reason : "";
  const status = typeof retry.http_status === "number" ? retry.http_status : null;
  const left = typeof retry.next_attempt_at === "number" ? Math.max(0, Math.ceil(retry.next_attempt_at - nowSeconds)) : 0;
  return {
    key: left > 0 ? "mc.retryIn" : "mc.retryNow", attempt: retry.attempt, attempts: retry.attempts, seconds: left,
    reasonKey: retryReasonKey(code, status), code, status,
  };
}

function retryReasonKey(code: string, status: number | null): string {
  if (code.endsWith("_RATE_LIMITED")) return "mc.retryRateLimited";
  if (code === "DOWNLOAD_TIMEOUT") return "mc.retryStalled";
  if (code === "DOWNLOAD_FAILED") return status === null ? "mc.retryCut" : "mc.retryHostError";
  return "mc.retryOther";
}

/** The sentence of why an offer's newest installation failed, when it did and the code has one. */
export function lastFailureKey(operations: Operation[], offerId: string): string | null {
  const newest = unfinishedInstall(operations, offerId);
  return newest?.status === "failed" && typeof newest.error === "string" ? catalogFailureKey(newest.error) : null;
}

/** How many downloads the hub counts for an offer's repository, where it says. */
export function hubDownloads(offer: Pick<Offer, "model_info">): number | null {
  const documents = offer.model_info?.evidence_documents as { provenance?: { source?: unknown; downloads?: unknown } } | undefined;
  const provenance = documents?.provenance;
  return provenance?.source === "hub" && typeof provenance.downloads === "number" ? provenance.downloads : null;
}

/** The samples of the last ten seconds with one more: what a transfer's pace is taken from. */
export function withSample(samples: { at: number; bytes: number }[], at: number, bytes: number): { at: number; bytes: number }[] {
  return [...samples.filter((s) => at - s.at <= 10_000), { at, bytes }];
}

/** A transfer's pace from what it had at successive moments: bytes a second and seconds left, once it moves. */
export function transferPace(samples: { at: number; bytes: number }[], total: number): { rate: number; left: number } | null {
  if (samples.length < 2) return null;
  const first = samples[0];
  const last = samples[samples.length - 1];
  const seconds = (last.at - first.at) / 1000;
  const moved = last.bytes - first.bytes;
  if (seconds < 1 || moved <= 0) return null;
  const rate = moved / seconds;
  return { rate, left: Math.max(0, (total - last.bytes) / rate) };
}

/** A time left in hours, minutes and seconds, the units written as they are. */
export function durationText(seconds: number, number: (value: number) => string): string {
  const whole = Math.ceil(seconds);
  if (whole < 60) return `${number(whole)} s`;
  const minutes = Math.floor(whole / 60);
  if (minutes < 60) return `${number(minutes)} min ${number(whole % 60)} s`;
  return `${number(Math.floor(minutes / 60))} h ${number(minutes % 60)} min`;
}
