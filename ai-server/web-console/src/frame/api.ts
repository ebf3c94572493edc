// The one way the console reaches the server: same origin, bearer token and
// CSRF value from this tab's session, failures as ApiFailure.

export const tokenKey = "tavrin-token";
export const csrfKey = "tavrin-csrf";
export const tlsOperationKey = "tavrin-tls-operation";
export const updatePendingKey = "tavrin-update-pending";
export const authRequiredEvent = "tavrin-auth-required";

export class ApiFailure extends Error {
  readonly code: string;
  readonly status: number;
  constructor(code: string, status: number) {
    super(code);
    this.name = "ApiFailure";
    this.code = code;
    this.status = status;
  }
}

const uuidPattern = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;

export function isUuidText(value: unknown): value is string {
  return typeof value === "string" && uuidPattern.test(value);
}

/** What a screen shows of any failure: the code, the transport's message, or NETWORK_ERROR. */
export function failureText(failure: unknown): string {
  if (failure instanceof ApiFailure) return failure.code;
  if (failure instanceof Error && failure.message) return failure.message;
  return "NETWORK_ERROR";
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

export async function consoleApiRequest<T = unknown>(
  path: string,
  method = "GET",
  body?: unknown,
  signal?: AbortSignal,
): Promise<T> {
  takeTlsOperationFromAddress();
  const token = sessionStorage.getItem(tokenKey);
  const csrf = sessionStorage.getItem(csrfKey);
  const headers: Record<string, string> = {};
  if (method !== "GET") headers["Content-Type"] = "application/json";
  if (token) headers["Authorization"] = "Bearer " + token;
  if (csrf) headers["X-CSRF-Token"] = csrf;
  const response = await fetch("/api/v1" + path, {
    method,
    headers,
    body: method === "GET" ? undefined : JSON.stringify(body ?? {}),
    signal,
    credentials: "omit",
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
  if (response.status === 401 && path !== "/security/login" && sessionStorage.getItem(tokenKey) === token) {
    window.dispatchEvent(new Event(authRequiredEvent));
  }
  if (response.status < 200 || response.status > 299) {
    throw new ApiFailure(typeof error?.code === "string" && error.code ? error.code : "NETWORK_ERROR", response.status);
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

export function webSiteLink(language: string): { href: string; englishNote: boolean } {
  const page = language === "fr" ? "fr" : "en";
  return { href: `${__TAVRIN_WEB_SITE__}/${page}/ai-server/`, englishNote: page !== language };
}
