// The one way the console reaches the server: same origin, bearer token and
// CSRF value from this tab's session, failures as ApiFailure.

export const tokenKey = "tavrin-token";
export const csrfKey = "tavrin-csrf";
export const tlsOperationKey = "tavrin-tls-operation";
export const updatePendingKey = "tavrin-update-pending";
export const authRequiredEvent = "tavrin-auth-required";

/**
 * What a 401 asks for, once the security status has been read after it:
 * "sign-in" when a password is set and this tab is not signed in; "client-key"
 * when no password is set, so that no session can stand in for the client key
 * the route wants (client keys are required).
 */
export type Refusal = "sign-in" | "client-key";

/** The entry on disk a refusal is about, and the folder it lies in. */
export interface RefusedEntry {
  path: string;
  folder: string;
}

export class ApiFailure extends Error {
  readonly code: string;
  readonly status: number;
  readonly refusal: Refusal | null;
  readonly entry: RefusedEntry | null;
  constructor(code: string, status: number, refusal: Refusal | null = null, entry: RefusedEntry | null = null) {
    super(code);
    this.name = "ApiFailure";
    this.code = code;
    this.status = status;
    this.refusal = refusal;
    this.entry = entry;
  }
}

export const isSignInRequired = (failure: unknown) => failure instanceof ApiFailure && failure.refusal === "sign-in";
export const isClientKeyRequired = (failure: unknown) => failure instanceof ApiFailure && failure.refusal === "client-key";

const uuidPattern = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;

export function isUuidText(value: unknown): value is string {
  return typeof value === "string" && uuidPattern.test(value);
}

/** A call that got no reply at all: the server stopped, or cannot be reached from this browser. */
export const isUnanswered = (failure: unknown) => !(failure instanceof ApiFailure);

/**
 * What a screen shows of any failure as its code: the server's, or NETWORK_ERROR for a call that got
 * no reply (whose own message is the browser's, in the browser's language; `isUnanswered` words it).
 */
export function failureText(failure: unknown): string {
  return failure instanceof ApiFailure ? failure.code : "NETWORK_ERROR";
}

function takeTlsOperationFromAddress() {
  const url = new URL(window.location.href);
  if (!url.searchParams.has("tls-operation")) return;
  const id = url.searchParams.get("tls-operation");
  if (isUuidText(id)) sessionStorage.setItem(tlsOperationKey, id);
  url.searchParams.delete("tls-operation");
  window.history.replaceState(window.history.state, "", url.pathname + url.search + url.hash);
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The HTTPS address a 426 names, with the current path and the followed TLS operation. */
export function httpsRedirectTarget(canonicalUrl: unknown, currentPath: string, tlsOperation: string | null): string | null {
  if (typeof canonicalUrl !== "string") return null;
  let url: URL;
  try {
    url = new URL(canonicalUrl);
  } catch {
    return null;
  }
  if (url.protocol !== "https:" || url.username || url.password) return null;
  const target = new URL(currentPath, url.origin);
  if (isUuidText(tlsOperation)) target.searchParams.set("tls-operation", tlsOperation);
  return target.toString();
}

function credentialHeaders(token: string | null, csrf: string | null): Record<string, string> {
  const headers: Record<string, string> = {};
  if (token) headers["Authorization"] = "Bearer " + token;
  if (csrf) headers["X-CSRF-Token"] = csrf;
  return headers;
}

// A 401 alone does not say whether the session ended or the route wants a
// client key: the security status, read with the same credentials, does. Null
// when it cannot be read.
async function refusalOf(token: string | null, csrf: string | null, signal?: AbortSignal): Promise<Refusal | null> {
  try {
    const response = await fetch("/api/v1/security", { headers: credentialHeaders(token, csrf), signal, credentials: "omit" });
    if (!response.ok) return null;
    const security: unknown = await response.json();
    if (!isRecord(security) || typeof security.admin_password_enabled !== "boolean") return null;
    if (!security.admin_password_enabled) return "client-key";
    return security.administrator_authenticated === true ? null : "sign-in";
  } catch {
    return null;
  }
}

export async function consoleApiRequest<T = unknown>(
  path: string,
  method = "GET",
  body?: unknown,
  signal?: AbortSignal,
): Promise<T> {
  takeTlsOperationFromAddress();
  const token = sessionStorage.getItem(tokenKey);
  const csrf = sessionStorage.getItem(csrfKey);
  const headers: Record<string, string> = method === "GET" ? {} : { "Content-Type": "application/json" };
  Object.assign(headers, credentialHeaders(token, csrf));
  const response = await fetch("/api/v1" + path, {
    method,
    headers,
    body: method === "GET" ? undefined : JSON.stringify(body ?? {}),
    signal,
    // The login alone takes and shows cookies: the window of its own that a
    // browser which signed in before keeps for its logins.
    credentials: path === "/security/login" ? "same-origin" : "omit",
  });
  let reply: unknown = {};
  try {
    reply = JSON.parse(await response.text());
  } catch {
    reply = {};
  }
  const error = isRecord(reply) && isRecord(reply.error) ? reply.error : null;
  if (response.status === 426 && error?.code === "HTTPS_REQUIRED") {
    const target = httpsRedirectTarget(error.canonical_url, window.location.pathname, sessionStorage.getItem(tlsOperationKey));
    if (target) window.location.replace(target);
  }
  let refusal: Refusal | null = null;
  if (response.status === 401 && path !== "/security/login" && sessionStorage.getItem(tokenKey) === token) {
    refusal = await refusalOf(token, csrf, signal);
    // Only a session that ended sends the administrator to sign in, and only
    // while the token is still the one this call was sent with.
    if (refusal === "sign-in" && sessionStorage.getItem(tokenKey) === token) window.dispatchEvent(new Event(authRequiredEvent));
  }
  if (response.status < 200 || response.status > 299) {
    const entry = isRecord(error?.entry) && typeof error.entry.path === "string" && typeof error.entry.folder === "string"
      ? { path: error.entry.path, folder: error.entry.folder }
      : null;
    throw new ApiFailure(typeof error?.code === "string" && error.code ? error.code : "NETWORK_ERROR", response.status, refusal, entry);
  }
  return reply as T;
}

const returnPaths = new Set([
  "/overview", "/models", "/models/mine", "/models/catalog", "/queue", "/queue/history", "/security", "/settings",
  "/settings/general", "/settings/server", "/settings/https", "/settings/storage", "/settings/security", "/updates",
  "/updates/history", "/about", "/about/licenses",
]);

export function acceptedReturnPath(candidate: string | null | undefined): string {
  if (candidate && /^\/[a-z]+(\/[a-z]+)?$/.test(candidate) && returnPaths.has(candidate)) return candidate;
  return "/overview";
}

/** The return path the current address names. */
export function returnPathOf(location: { pathname: string; search: string; hash: string }): string {
  if (location.pathname === "/login") return acceptedReturnPath(new URLSearchParams(location.search).get("returnTo"));
  if (location.pathname === "/" && location.hash.startsWith("#/")) return acceptedReturnPath(location.hash.slice(1));
  return acceptedReturnPath(location.pathname);
}

/** The maker's page for the language, or null when the build names no web site. */
export function webSiteLink(language: string, site: string = __TAVRIN_WEB_SITE__): { href: string; englishNote: boolean } | null {
  if (!site) return null;
  const page = language === "fr" ? "fr" : "en";
  return { href: `${site}/${page}/ai-server/`, englishNote: page !== language };
}
