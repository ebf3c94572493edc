import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  ApiFailure,
  authRequiredEvent,
  consoleApiRequest,
  csrfKey,
  httpsRedirectTarget,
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

  it("raises auth-required for a 401 to the current token only", async () => {
    const raised = vi.fn();
    window.addEventListener(authRequiredEvent, raised);
    try {
      sessionStorage.setItem(tokenKey, "old");
      replies.push(() => {
        sessionStorage.setItem(tokenKey, "new"); // a sign-in happened meanwhile
        return new Response('{"error":{"code":"UNAUTHORIZED"}}', { status: 401 });
      });
      await consoleApiRequest("/status").catch(() => {});
      expect(raised).not.toHaveBeenCalled();

      reply(401, "{}");
      await consoleApiRequest("/status").catch(() => {});
      expect(raised).toHaveBeenCalledTimes(1);

      reply(401, "{}");
      await consoleApiRequest("/security/login", "POST", {}).catch(() => {});
      expect(raised).toHaveBeenCalledTimes(1);

      sessionStorage.clear();
      reply(401, "{}");
      await consoleApiRequest("/status").catch(() => {});
      expect(raised).toHaveBeenCalledTimes(2);
    } finally {
      window.removeEventListener(authRequiredEvent, raised);
    }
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
    ["de", "https://example.com/en/ai-server/", true],
    ["fr", "https://example.com/fr/ai-server/", false],
    ["en", "https://example.com/en/ai-server/", false],
  ])("%s links to %s", (language, href, note) => {
    expect(webSiteLink(language)).toEqual({ href, englishNote: note });
  });
});
