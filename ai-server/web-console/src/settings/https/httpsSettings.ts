// The HTTPS tab's rules: the default configuration, the request body, the
// TLS operation's progress and the explanation of its failure codes.

export interface DnsDraft {
  provider: string;
  zone: string;
  credentials_file: string;
  propagation_seconds: number;
}

export interface TlsDraft {
  mode: string;
  domain: string;
  https_port: number | null;
  public_https_port: number | null;
  challenge_method: string;
  certificate_file: string;
  chain_file: string;
  key_file: string;
  dns?: DnsDraft | null;
  email: string;
  terms_accepted: boolean;
  hsts_enabled: boolean;
  hsts_max_age_seconds: number;
}

export const defaultDns: DnsDraft = { provider: "ovh", zone: "", credentials_file: "", propagation_seconds: 60 };

export function defaultTlsConfig(): TlsDraft {
  return {
    mode: "external",
    domain: "",
    https_port: 32181,
    public_https_port: null,
    challenge_method: "http-01",
    certificate_file: "",
    chain_file: "",
    key_file: "",
    dns: { ...defaultDns },
    email: "",
    terms_accepted: false,
    hsts_enabled: false,
    hsts_max_age_seconds: 86400,
  };
}

const textFields = ["domain", "certificate_file", "chain_file", "key_file", "email"] as const;

/** The server's configuration as a draft (the default when it has none); absent texts read as empty. */
export function draftOf(config: unknown): TlsDraft {
  if (typeof config !== "object" || config === null || Array.isArray(config)) return defaultTlsConfig();
  const draft = { ...(config as Record<string, unknown>) } as Record<string, unknown>;
  for (const field of textFields) if (typeof draft[field] !== "string") draft[field] = "";
  if (typeof draft.public_https_port !== "number") draft.public_https_port = null;
  return draft as unknown as TlsDraft;
}

export function isTlsDirty(draft: TlsDraft, base: TlsDraft): boolean {
  return JSON.stringify(draft) !== JSON.stringify(base);
}

/** An unset method counts as DNS-01, as the server reads it. */
export function challengeOf(draft: TlsDraft): string {
  return draft.challenge_method || "dns-01";
}

/** Editing one DNS field fills the others from the defaults. */
export function withDns(draft: TlsDraft, changes: Partial<DnsDraft>): TlsDraft {
  return { ...draft, dns: { ...defaultDns, ...(draft.dns ?? {}), ...changes } };
}

/** What PUT /tls receives as `config`: empty texts as null, members the mode does not use left out. */
export function requestBody(draft: TlsDraft): Record<string, unknown> {
  const body: Record<string, unknown> = { ...draft };
  for (const field of ["certificate_file", "chain_file", "key_file", "email"] as const) if (draft[field] === "") body[field] = null;
  if (draft.public_https_port === null || (draft.public_https_port as unknown) === "") body.public_https_port = null;
  if (draft.mode === "reverse_proxy") delete body.public_https_port;
  if (draft.mode === "letsencrypt" && challengeOf(draft) === "http-01") delete body.dns;
  return body;
}

export function hstsDaysOf(seconds: unknown): number {
  return (typeof seconds === "number" && seconds > 0 ? seconds : 86400) / 86400;
}

/** Days as entered, to whole seconds; null outside 1 to 365. */
export function hstsSecondsOf(days: number): number | null {
  if (!Number.isFinite(days) || days < 1 || days > 365) return null;
  return Math.round(days * 86400);
}

export interface Operation {
  id?: unknown;
  kind?: unknown;
  status?: unknown;
  phase?: unknown;
  error?: unknown;
  result?: { mode?: unknown; canonical_url?: unknown } | null;
}

const finished = new Set(["completed", "failed", "cancelled"]);

/** Any TLS operation still running, as the operations list shows it. */
export function tlsOperationRunning(operations: unknown): boolean {
  const list = (operations as { data?: unknown } | undefined)?.data;
  return Array.isArray(list) && list.some((op: Operation) => op?.kind === "tls" && !finished.has(String(op?.status)));
}

export function findTlsOperation(operations: unknown, id: string): Operation | null {
  const list = (operations as { data?: unknown } | undefined)?.data;
  if (!Array.isArray(list)) return null;
  return (list as Operation[]).find((op) => op?.id === id && op?.kind === "tls") ?? null;
}

export type ProgressState = "pending" | "failed" | "active" | "proxy";

export function progressState(operation: Operation | null, statusTls: { active?: unknown } | null | undefined): ProgressState {
  if (!operation || operation.status === "running" || !finished.has(String(operation.status))) return "pending";
  if (operation.status === "failed" || operation.status === "cancelled") return "failed";
  if (operation.result?.mode === "reverse_proxy") return "proxy";
  return statusTls?.active === true ? "active" : "pending";
}

/** The dialog's error: the apply call's, else a failed operation's own code. */
export function progressError(applyError: string | null, operation: Operation | null, state: ProgressState): string | null {
  if (applyError) return applyError;
  if (state !== "failed") return null;
  return typeof operation?.error === "string" && operation.error ? operation.error : "TLS_OPERATION_INTERRUPTED";
}

export const tlsPhases = ["preparing", "validating", "acme_account", "ordering", "http_validation", "dns_validation", "issuing", "activating"];

export function phaseKey(operation: Operation | null): string {
  if (operation?.status === "completed") return "tls.phase.activating";
  const phase = String(operation?.phase ?? "");
  return "tls.phase." + (tlsPhases.includes(phase) ? phase : "preparing");
}

/** The explanation of a failure code, first match wins. */
export function tlsErrorKey(code: string): string {
  if (code === "ACME_RATE_LIMITED" || code === "ACME_CA_UNAVAILABLE") return "tlsAuthorityError";
  if (code === "ACME_CONNECTION_FAILED") return "tlsConnectionError";
  if (code === "ACME_ACCOUNT_INVALID") return "tlsAccountError";
  if (code === "ACME_CONFIGURATION_INVALID") return "tlsRequestError";
  if (["ACME_DNS_FAILED", "ACME_VALIDATION_FAILED", "ACME_AUTHORIZATION_FAILED", "ACME_REQUEST_TIMEOUT"].includes(code)) return "tlsValidationError";
  if (code.startsWith("DNS_")) return "tlsDnsError";
  if (code.startsWith("ACME_")) return "tlsAcmeError";
  if (code === "TLS_FILE_UNAVAILABLE") return "tlsFileUnavailable";
  if (code === "TLS_FILE_TOO_LARGE") return "tlsFileTooLarge";
  if (code.includes("CERTIFICATE") || code.includes("TLS_KEY")) return "tlsCertificateError";
  return "tlsConfigurationError";
}

/** The status block's line. */
export function tlsStatusKey(tls: { active?: unknown; mode?: unknown } | null | undefined, running: boolean): string {
  if (tls?.active === true) return "tlsActive";
  if (running) return "tlsPending";
  if (tls?.mode === "reverse_proxy") return "tlsProxy";
  return "disabled";
}
