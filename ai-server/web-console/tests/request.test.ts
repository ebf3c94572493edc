import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  ApiFailure,
  authRequiredEvent,
  consoleApiRequest,
  csrfKey,
  httpsRedirectTarget,
  isClientKeyRequired,
  isSignInRequired,
  tlsOperationKey,
  tokenKey,
  webSiteLink,
} from "../src/frame/api";

interface Sent {
  url: string;
  init: RequestInit;
}

let sent: Sent[] = [];
let replies: (() => Response | Promise<Response>)[] = [];

function reply(status: number, body: string) {
  replies.push(() => new Response(body, { status }));
}

beforeEach(() => {
  sent = [];
  replies = [];
  sessionStorage.clear();
  window.history.replaceState(null, "", "/overview");
  vi.stubGlobal("fetch", (url: string, init: RequestInit) => {
    sent.push({ url, init });
    const next = replies.shift();
    if (!next) throw new TypeError("Failed to fetch");
    return Promise.resolve(next());
  });
});

afterEach(() => vi.unstubAllGlobals());

const headersOf = (index = 0) => sent[index].init.headers as Record<string, string>;

describe("console_api_request", () => {
  it("sends no credentials headers without a session, and GET without a body", async () => {
    reply(200, '{"ok":true}');
    await expect(consoleApiRequest("/status")).resolves.toEqual({ ok: true });
    expect(sent[0].url).toBe("/api/v1/status");
    expect(sent[0].init.method).toBe("GET");
    expect(sent[0].init.body).toBeUndefined();
    expect(sent[0].init.credentials).toBe("omit");
    expect(headersOf()).toEqual({});
  });

  it("lets the login alone take and show cookies: a browser's window for its logins", async () => {
    reply(200, "{}");
    reply(200, "{}");
    await consoleApiRequest("/security/login", "POST", { username: "a", password: "b" });
    await consoleApiRequest("/security/logout", "POST");
    expect(sent.map((call) => call.init.credentials)).toEqual(["same-origin", "omit"]);
  });

  it("sends the token and the CSRF value, on GET as well, read at the moment of the call", async () => {
    sessionStorage.setItem(tokenKey, "t1");
    sessionStorage.setItem(csrfKey, "c1");
    reply(200, "{}");
    await consoleApiRequest("/status");
    expect(headersOf()).toEqual({ Authorization: "Bearer t1", "X-CSRF-Token": "c1" });
    sessionStorage.setItem(tokenKey, "t2");
    reply(200, "{}");
    await consoleApiRequest("/installed/x", "DELETE");
    expect(headersOf(1)).toEqual({ "Content-Type": "application/json", Authorization: "Bearer t2", "X-CSRF-Token": "c1" });
  });

  it.each([
    ["DELETE", undefined, "{}"],
    ["POST", undefined, "{}"],
    ["PUT", { a: 1 }, '{"a":1}'],
  ])("%s sends %s as %s", async (method, body, text) => {
    reply(200, "{}");
    await consoleApiRequest("/x", method, body);
    expect(sent[0].init.body).toBe(text);
    expect(headersOf()["Content-Type"]).toBe("application/json");
  });

  it.each([
    [500, "", "NETWORK_ERROR"],
    [500, "<html>oops</html>", "NETWORK_ERROR"],
    [502, '{"error":{}}', "NETWORK_ERROR"],
    [409, '{"error":{"code":"MODEL_BUSY"}}', "MODEL_BUSY"],
    [426, '{"error":{"code":"HTTPS_REQUIRED","canonical_url":"http://host.example/"}}', "HTTPS_REQUIRED"],
  ])("status %i with body %j fails with %s", async (status, body, code) => {
    reply(status, body);
    const failure = await consoleApiRequest("/x").catch((e) => e);
    expect(failure).toBeInstanceOf(ApiFailure);
    expect(failure).toMatchObject({ code, status, message: code });
  });

  it("a reply that is not JSON counts as an empty object on success", async () => {
    reply(200, "not json");
    await expect(consoleApiRequest("/x")).resolves.toEqual({});
  });

  it("fails with the transport's own error when no reply arrives", async () => {
    const failure = await consoleApiRequest("/x").catch((e) => e);
    expect(failure).not.toBeInstanceOf(ApiFailure);
    expect(failure).toBeInstanceOf(TypeError);
  });

  describe("a 401", () => {
    const denied = '{"error":{"code":"ACCESS_DENIED"}}';
    const security = (enabled: boolean, authenticated: boolean) =>
      JSON.stringify({ revision: 1, admin_password_enabled: enabled, administrator_authenticated: authenticated, require_client_keys: true });
    let raised: ReturnType<typeof vi.fn>;
    beforeEach(() => {
      raised = vi.fn();
      window.addEventListener(authRequiredEvent, raised);
    });
    afterEach(() => window.removeEventListener(authRequiredEvent, raised));

    // What the security status, read after the refusal with the same credentials, makes of it.
    it.each([
      ["a password is set and this tab is not signed in", "sign-in", 200, security(true, false), 1],
      ["no password is set", "client-key", 200, security(false, false), 0],
      ["the administrator is signed in", null, 200, security(true, true), 0],
      ["the security status fails", null, 500, "{}", 0],
      ["the security status is not one", null, 200, "[]", 0],
    ])("when %s the refusal is %s", async (_when, refusal, status, body, events) => {
      sessionStorage.setItem(tokenKey, "t1");
      sessionStorage.setItem(csrfKey, "c1");
      reply(401, denied);
      reply(status, body);
      const failure = await consoleApiRequest("/jobs", "POST", {}).catch((e) => e);
      expect(failure).toMatchObject({ code: "ACCESS_DENIED", status: 401, refusal });
      expect(sent[1].url).toBe("/api/v1/security");
      expect(headersOf(1)).toEqual({ Authorization: "Bearer t1", "X-CSRF-Token": "c1" });
      expect(raised).toHaveBeenCalledTimes(events);
    });

    it("without any token, and with no password set, is a client key's refusal and never a sign-in", async () => {
      reply(401, denied);
      reply(200, security(false, false));
      const failure = await consoleApiRequest("/jobs", "POST", {}).catch((e) => e);
      expect(failure).toMatchObject({ refusal: "client-key" });
      expect(isClientKeyRequired(failure)).toBe(true);
      expect(isSignInRequired(failure)).toBe(false);
      expect(raised).not.toHaveBeenCalled();
    });

    it("is not reported for an older token, nor for the login itself", async () => {
      sessionStorage.setItem(tokenKey, "old");
      replies.push(() => {
        sessionStorage.setItem(tokenKey, "new"); // a sign-in happened meanwhile
        return new Response(denied, { status: 401 });
      });
      expect(await consoleApiRequest("/status").catch((e) => e)).toMatchObject({ status: 401, refusal: null });

      reply(401, '{"error":{"code":"INVALID_CREDENTIALS"}}');
      await consoleApiRequest("/security/login", "POST", {}).catch(() => {});
      expect(sent.map((call) => call.url)).toEqual(["/api/v1/status", "/api/v1/security/login"]);

      sessionStorage.setItem(tokenKey, "old");
      reply(401, denied);
      replies.push(() => {
        sessionStorage.setItem(tokenKey, "new"); // signed in while the status was read
        return new Response(security(true, false), { status: 200 });
      });
      expect(isSignInRequired(await consoleApiRequest("/status").catch((e) => e))).toBe(true);
      expect(raised).not.toHaveBeenCalled();
    });
  });

  it("takes a TLS operation id from the address, keeping only UUIDs, and removes the parameter", async () => {
    const id = "0f8fad5b-d9cb-469f-a165-70867728950E";
    window.history.replaceState(null, "", `/settings/https?tls-operation=${id}&x=1#part`);
    reply(200, "{}");
    await consoleApiRequest("/status");
    expect(sessionStorage.getItem(tlsOperationKey)).toBe(id);
    expect(window.location.pathname + window.location.search + window.location.hash).toBe("/settings/https?x=1#part");

    window.history.replaceState(null, "", "/settings/https?tls-operation=not-a-uuid");
    reply(200, "{}");
    await consoleApiRequest("/status");
    expect(sessionStorage.getItem(tlsOperationKey)).toBe(id);
    expect(window.location.search).toBe("");
  });
});

describe("HTTPS redirect target", () => {
  const id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  it.each([
    ["https://server.example:8443/anything?q=1", "/settings/https", id, `https://server.example:8443/settings/https?tls-operation=${id}`],
    ["https://server.example/", "/overview", null, "https://server.example/overview"],
    ["https://server.example/", "/overview", "garbage", "https://server.example/overview"],
    ["http://server.example/", "/overview", null, null],
    ["https://user:pw@server.example/", "/overview", null, null],
    ["https://user@server.example/", "/overview", null, null],
    ["not a url", "/overview", null, null],
    [42, "/overview", null, null],
  ])("%s from %s (%s) goes to %s", (canonical, path, operation, expected) => {
    expect(httpsRedirectTarget(canonical, path, operation)).toBe(expected);
  });
});

describe("web-site link", () => {
  it.each([
    ["de", "https://maker.test/en/ai-server/", true],
    ["fr", "https://maker.test/fr/ai-server/", false],
    ["en", "https://maker.test/en/ai-server/", false],
  ])("%s links to %s", (language, href, note) => {
    expect(webSiteLink(language, "https://maker.test")).toEqual({ href, englishNote: note });
  });

  it("is none in a build that names no web site", () => {
    expect(webSiteLink("en", "")).toBeNull();
  });
});
