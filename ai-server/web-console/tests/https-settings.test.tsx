import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { tlsOperationKey } from "../src/frame/api";
import { DraftGuardProvider } from "../src/frame/DraftGuard";
import type { ShellContext } from "../src/frame/Shell";
import { makeTexts, TextsContext } from "../src/frame/texts";
import { HttpsSettings } from "../src/settings/https/HttpsSettings";
import {
  defaultTlsConfig, draftOf, hstsSecondsOf, isTlsDirty, phaseKey, progressError, progressState, requestBody, tlsErrorKey,
  tlsOperationRunning, tlsStatusKey, withDns, type TlsDraft,
} from "../src/settings/https/httpsSettings";
import { domRoot } from "./dom-root";
import { settingsContext } from "./settings-context";

const en = makeTexts("en");
const id = "5b0e6c1a-2f43-4d8e-9a1b-3c4d5e6f7a8b";

const draft = (over: Partial<TlsDraft>): TlsDraft => ({ ...defaultTlsConfig(), domain: "ai.example.net", ...over });

describe("HTTPS request body", () => {
  it("for http-01 leaves out dns and sends empty texts as null", () => {
    const body = requestBody(draft({ mode: "letsencrypt", challenge_method: "http-01", email: "", chain_file: "" }));
    expect("dns" in body).toBe(false);
    expect(body).toMatchObject({ email: null, chain_file: null, certificate_file: null, key_file: null, public_https_port: null });
  });

  it("for dns-01 keeps dns, and the public port when given", () => {
    const body = requestBody(draft({ mode: "letsencrypt", challenge_method: "dns-01", email: "a@b.c", public_https_port: 443 }));
    expect(body.dns).toEqual({ provider: "ovh", zone: "", credentials_file: "", propagation_seconds: 60 });
    expect(body).toMatchObject({ email: "a@b.c", public_https_port: 443 });
  });

  it("for reverse_proxy leaves out the public port", () => {
    expect("public_https_port" in requestBody(draft({ mode: "reverse_proxy", public_https_port: 443 }))).toBe(false);
  });

  it("treats an unset method as dns-01", () => {
    expect("dns" in requestBody(draft({ mode: "letsencrypt", challenge_method: "" }))).toBe(true);
  });

  it.each([
    [7, 604800],
    [1.5, 129600],
    [365, 31536000],
    [0.5, null],
    [366, null],
  ])("an HSTS period of %s days is %s seconds", (days, seconds) => {
    expect(hstsSecondsOf(days)).toBe(seconds);
  });

  it("starts from the default without a server configuration and reads absent texts as empty", () => {
    expect(draftOf(null)).toEqual(defaultTlsConfig());
    const server = { ...defaultTlsConfig(), mode: "letsencrypt", email: null, certificate_file: null, dns: null };
    const read = draftOf(server);
    expect(read).toMatchObject({ email: "", certificate_file: "", dns: null, public_https_port: null });
    expect(isTlsDirty(read, draftOf(server))).toBe(false);
    expect(isTlsDirty({ ...read, domain: "x.example" }, read)).toBe(true);
    expect(withDns(read, { zone: "example.net" }).dns).toEqual({ provider: "ovh", zone: "example.net", credentials_file: "", propagation_seconds: 60 });
  });
});

describe("TLS operation progress", () => {
  it.each([
    [null, null, "pending"],
    [{ status: "running" }, { active: true }, "pending"],
    [{ status: "failed", error: "ACME_RATE_LIMITED" }, null, "failed"],
    [{ status: "cancelled" }, null, "failed"],
    [{ status: "completed", result: { mode: "reverse_proxy" } }, { active: false }, "proxy"],
    [{ status: "completed", result: { mode: "external" } }, { active: false }, "pending"],
    [{ status: "completed", result: { mode: "external" } }, { active: true }, "active"],
  ])("operation %j with status %j is %s", (operation, status, state) => {
    expect(progressState(operation, status)).toBe(state);
  });

  it("takes the apply error first, then a failed operation's code", () => {
    expect(progressError("INVALID_DOMAIN", null, "pending")).toBe("INVALID_DOMAIN");
    expect(progressError(null, { status: "failed", error: "ACME_DNS_FAILED" }, "failed")).toBe("ACME_DNS_FAILED");
    expect(progressError(null, { status: "cancelled" }, "failed")).toBe("TLS_OPERATION_INTERRUPTED");
    expect(progressError(null, { status: "completed" }, "active")).toBeNull();
  });

  it.each([
    [{ status: "running", phase: "http_validation" }, "tls.phase.http_validation"],
    [{ status: "running", phase: "waiting" }, "tls.phase.preparing"],
    [{ status: "completed", phase: "issuing" }, "tls.phase.activating"],
    [null, "tls.phase.preparing"],
  ])("operation %j shows %s", (operation, key) => {
    expect(phaseKey(operation)).toBe(key);
  });

  it("counts only unfinished TLS operations as running", () => {
    expect(tlsOperationRunning({ data: [{ kind: "tls", status: "completed" }, { kind: "install", status: "running" }] })).toBe(false);
    expect(tlsOperationRunning({ data: [{ kind: "tls", status: "running" }] })).toBe(true);
    expect(tlsOperationRunning(undefined)).toBe(false);
  });

  it.each([
    [{ active: true, mode: "external" }, false, "tlsActive"],
    [{ active: false }, true, "tlsPending"],
    [{ active: false, mode: "reverse_proxy" }, false, "tlsProxy"],
    [null, false, "disabled"],
  ])("status %j, running %s: %s", (tls, running, key) => {
    expect(tlsStatusKey(tls, running)).toBe(key);
  });
});

describe("TLS failure explanation", () => {
  it.each([
    ["ACME_RATE_LIMITED", "tlsAuthorityError"],
    ["ACME_CA_UNAVAILABLE", "tlsAuthorityError"],
    ["ACME_CONNECTION_FAILED", "tlsConnectionError"],
    ["ACME_ACCOUNT_INVALID", "tlsAccountError"],
    ["ACME_CONFIGURATION_INVALID", "tlsRequestError"],
    ["ACME_REQUEST_TIMEOUT", "tlsValidationError"],
    ["ACME_AUTHORIZATION_FAILED", "tlsValidationError"],
    ["DNS_ACCESS_DENIED", "tlsDnsError"],
    ["ACME_ORDER_FAILED", "tlsAcmeError"],
    ["CERTIFICATE_KEY_MISMATCH", "tlsCertificateError"],
    ["TLS_KEY_UNREADABLE", "tlsCertificateError"],
    ["HTTPS_PORT_UNAVAILABLE", "tlsConfigurationError"],
    ["TLS_FILE_UNAVAILABLE", "tlsFileUnavailable"],
    ["TLS_FILE_TOO_LARGE", "tlsFileTooLarge"],
  ])("%s explains as %s", (code, key) => {
    expect(tlsErrorKey(code)).toBe(key);
  });
});

const fetchMock = vi.fn();
const refresh = vi.fn(async () => {});
type Route = (body: unknown) => unknown;
let routes: Record<string, Route>;
let sent: { path: string; body: unknown }[];

function reply(status: number, body: unknown) {
  return new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json" } });
}

function Harness({ data }: { data: ShellContext["data"] }) {
  return <HttpsSettings context={settingsContext(data, { refresh })} selected server={null as never} />;
}

async function mount(data: ShellContext["data"] = { status: { port: 32180, tls: { enabled: false, active: false, config: null } } }) {
  await page.render(
    <TextsContext.Provider value={en}>
      <DraftGuardProvider>
        <Harness data={data} />
      </DraftGuardProvider>
    </TextsContext.Provider>,
  );
}

beforeEach(() => {
  vi.useFakeTimers();
  sessionStorage.clear();
  sent = [];
  routes = {};
  fetchMock.mockReset();
  fetchMock.mockImplementation(async (url: string, init: RequestInit) => {
    const path = `${init.method} ${url.replace("/api/v1", "")}`;
    const body = init.body ? JSON.parse(init.body as string) : undefined;
    sent.push({ path, body });
    const route = routes[path];
    if (!route) return reply(500, {});
    const answer = route(body);
    return answer instanceof Response ? answer : reply(200, answer);
  });
  vi.stubGlobal("fetch", fetchMock);
});
afterEach(() => {
  document.body.innerHTML = "";
  vi.unstubAllGlobals();
  vi.useRealTimers();
});
const page = domRoot();

const advance = (ms: number) => act(async () => { await vi.advanceTimersByTimeAsync(ms); });
const dialog = () => document.body.querySelector<HTMLElement>(".progress-dialog");
const button = (label: string) => [...document.body.querySelectorAll("button")].find((b) => b.textContent === label)!;
const polls = () => sent.filter((entry) => entry.path === "GET /operations").length;

describe("HTTPS progress dialog", () => {
  it("reopens for a stored id and follows it every 1.5 s until HTTPS is active", async () => {
    sessionStorage.setItem(tlsOperationKey, id);
    let operation = { id, kind: "tls", status: "running", phase: "validating" };
    let active = false;
    routes["GET /operations"] = () => ({ data: [operation] });
    routes["GET /status"] = () => ({ tls: { active } });
    await mount();
    await advance(0);
    expect(dialog()?.textContent).toContain(en.t("tls.phase.validating"));
    expect(polls()).toBe(1);
    await advance(1499);
    expect(polls()).toBe(1);
    await advance(1);
    expect(polls()).toBe(2);
    operation = { ...operation, status: "completed", phase: "activating", result: { mode: "external", canonical_url: "https://ai.example.net:32181" } } as never;
    await advance(1500);
    expect(dialog()?.getAttribute("data-state")).toBe("pending");
    expect(dialog()?.textContent).toContain(en.t("tls.phase.activating"));
    active = true;
    await advance(1500);
    expect(dialog()?.getAttribute("data-state")).toBe("active");
    expect(dialog()?.querySelector("a")?.getAttribute("href")).toBe("https://ai.example.net:32181/settings/https");
    const count = polls();
    await advance(6000);
    expect(polls()).toBe(count);
    await act(async () => button(en.t("tlsClose")).click());
    expect(dialog()).toBeNull();
    expect(sessionStorage.getItem(tlsOperationKey)).toBeNull();
  });

  it("marks tracking unavailable while the operation is not found, and keeps the id when closed early", async () => {
    sessionStorage.setItem(tlsOperationKey, id);
    routes["GET /operations"] = () => ({ data: [] });
    routes["GET /status"] = () => ({ tls: { active: false } });
    await mount();
    await advance(0);
    expect(dialog()?.textContent).toContain(en.t("tlsTrackingUnavailable"));
    await act(async () => button(en.t("tlsClose")).click());
    expect(sessionStorage.getItem(tlsOperationKey)).toBe(id);
    await act(async () => button(en.t("tlsProgressTitle")).click());
    expect(dialog()).not.toBeNull();
  });

  it("ignores a stored value that is not a UUID", async () => {
    sessionStorage.setItem(tlsOperationKey, "not-an-id");
    await mount();
    await advance(0);
    expect(dialog()).toBeNull();
    expect(sent).toEqual([]);
  });
});

describe("HTTPS apply", () => {
  async function applyReverseProxy() {
    routes["POST /network/diagnostics"] = () => ({
      checked_at: 100, expires_at: 130, configuration_id: "c", blocking: false, platform: "linux",
      checks: [{ code: "configuration", state: "verified_local" }],
    });
    await mount();
    const form = page.container.querySelector("form")!;
    const mode = form.querySelector("select")!;
    await act(async () => {
      mode.value = "reverse_proxy";
      mode.dispatchEvent(new Event("change", { bubbles: true }));
    });
    const domain = form.querySelector<HTMLInputElement>("input[type=text]")!;
    await act(async () => {
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      setter.call(domain, "  AI.Example.NET ");
      domain.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => form.requestSubmit());
    await advance(0);
    await act(async () => button(en.t("net.continue")).click());
    await advance(0);
  }

  it("reviews the body, then follows the started operation to the proxy result", async () => {
    routes["PUT /tls"] = () => ({ id });
    routes["GET /operations"] = () => ({ data: [{ id, kind: "tls", status: "completed", result: { mode: "reverse_proxy", canonical_url: "https://ai.example.net:32181" } }] });
    routes["GET /status"] = () => ({ tls: { active: false } });
    await applyReverseProxy();
    const review = sent.find((entry) => entry.path === "POST /network/diagnostics")!.body as { tls: Record<string, unknown> };
    const put = sent.find((entry) => entry.path === "PUT /tls")!.body as { enabled: boolean; config: Record<string, unknown> };
    expect(put).toEqual({ enabled: true, config: review.tls });
    expect(put.config).toMatchObject({ mode: "reverse_proxy", domain: "ai.example.net" });
    expect("public_https_port" in put.config).toBe(false);
    expect(sessionStorage.getItem(tlsOperationKey)).toBe(id);
    expect(dialog()?.textContent).toContain(en.t("tlsProxyApplied"));
    expect(refresh).toHaveBeenCalled();
  });

  it("shows a refused apply in the dialog with its explanation", async () => {
    routes["PUT /tls"] = () => reply(400, { error: { code: "CERTIFICATE_KEY_MISMATCH" } });
    await applyReverseProxy();
    expect(dialog()?.getAttribute("data-state")).toBe("failed");
    expect(dialog()?.textContent).toContain(en.t("tlsCertificateError"));
    expect(dialog()?.textContent).toContain("CERTIFICATE_KEY_MISMATCH");
    expect(sent.some((entry) => entry.path === "GET /operations")).toBe(false);
  });
});
