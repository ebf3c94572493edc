// The settings tabs and their dialogs show only dictionary texts, server
// values and the few fixed texts; dialogs are drawn outside the tab, so the
// whole document is read.
import { act, useEffect } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { tlsOperationKey } from "../src/frame/api";
import { DraftGuardProvider } from "../src/frame/DraftGuard";
import { TextsContext, type Texts } from "../src/frame/texts";
import { HttpsSettings } from "../src/settings/https/HttpsSettings";
import { useNetworkReview, type NetworkReview } from "../src/settings/review/useNetworkReview";
import { ServerSettings } from "../src/settings/server/ServerSettings";
import { useServerSettings } from "../src/settings/server/useServerSettings";
import { domRoot } from "./dom-root";
import { settingsContext } from "./settings-context";
import { dateTimeText } from "../src/frame/dates";

const marked: Texts = { language: "en", t: (key) => `[ui.${key}]`, full: (key) => `[${key}]`, number: (value) => String(value),
  counted: (key, count) => `[ui.${key}.other:${count}]` };
const fixedTexts = ["DNS (A/AAAA)", "ACME HTTPS", "HTTPS · ", "HTTP-01: ", "HTTPS: ", "TCP: ", "OVHcloud Europe", "Cloudflare",
  "Let’s Encrypt", "→", "·", "⚠", "!"];
const id = "5b0e6c1a-2f43-4d8e-9a1b-3c4d5e6f7a8b";

let routes: Record<string, unknown>;

beforeEach(() => {
  sessionStorage.clear();
  routes = {};
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    const body = routes[`${init.method} ${url.replace("/api/v1", "")}`];
    return new Response(JSON.stringify(body ?? {}), { status: body ? 200 : 500 });
  });
});
afterEach(() => {
  document.body.innerHTML = "";
  vi.unstubAllGlobals();
});
const page = domRoot();

/** Texts of the document that are neither marked keys, given values nor fixed texts; codes, JSON and commands are values. */
function unmarkedText(values: string[]): string[] {
  const pieces: string[] = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode())
    if (!n.parentElement?.closest("pre, code, textarea")) pieces.push(n.textContent ?? "");
  for (const element of document.body.querySelectorAll("*"))
    for (const name of ["placeholder", "aria-label", "title", "alt"]) {
      const value = element.getAttribute(name);
      if (value) pieces.push(value);
    }
  const allowed = [...values, ...fixedTexts].sort((a, b) => b.length - a.length);
  return pieces
    .map((piece) => {
      let rest = piece.replace(/\[[A-Za-z0-9_.]+\]/g, "");
      for (const value of allowed) rest = rest.split(value).join("");
      return rest.replace(/[\s:,()]/g, "");
    })
    .filter(Boolean);
}


async function render(node: React.ReactNode) {
  await page.render(
    <TextsContext.Provider value={marked}>
      <DraftGuardProvider>{node}</DraftGuardProvider>
    </TextsContext.Provider>,
  );
  await act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
}

const settings = { revision: 1, name: "Lab", access: "local", port: 32180, diagnostic_logs: true, result_retention_seconds: 1800, idle_timeout_seconds: 90 };

function ServerTab() {
  const context = settingsContext({ settings });
  const server = useServerSettings(context, async () => false);
  return <ServerSettings context={context} selected server={server} />;
}

let review: NetworkReview;
function ReviewHost() {
  const hook = useNetworkReview();
  useEffect(() => {
    review = hook.review;
  });
  return <>{hook.dialog}</>;
}

describe("settings show only dictionary texts", () => {
  it("server tab", async () => {
    await render(<ServerTab />);
    expect(unmarkedText(["Lab", "32180", "1800", "1.5"])).toEqual([]);
  });

  it.each([
    ["external", {}],
    ["letsencrypt", { challenge_method: "http-01" }],
    ["letsencrypt", { challenge_method: "dns-01", dns: { provider: "cloudflare", zone: "example.net", credentials_file: "/etc/dns.ini", propagation_seconds: 60 } }],
    ["reverse_proxy", {}],
  ])("HTTPS tab in mode %s %j, with a failed operation's dialog", async (mode, extra) => {
    sessionStorage.setItem(tlsOperationKey, id);
    routes["GET /operations"] = { data: [{ id, kind: "tls", status: "failed", phase: "issuing", error: "ACME_RATE_LIMITED" }] };
    routes["GET /status"] = { tls: { active: false } };
    const config = { mode, domain: "ai.example.net", https_port: 32181, certificate_file: "/etc/c.pem", key_file: "/etc/k.pem", email: "a@example.net", ...extra };
    const tls = {
      enabled: true, active: true, mode, config, canonical_url: "https://ai.example.net:32181", expires_at: 1_900_000_000, renew_at: 1_899_000_000,
      last_error: "DNS_ACCESS_DENIED",
    };
    await render(<HttpsSettings context={settingsContext({ status: { port: 32180, tls } })} selected server={null as never} />);
    expect(document.body.querySelector(".progress-dialog")).not.toBeNull();
    const date = (seconds: number) => dateTimeText(seconds, "en")!;
    const values = ["https://ai.example.net:32181/settings", "32181", "32180", date(1_900_000_000), date(1_899_000_000)];
    expect(unmarkedText(values)).toEqual([]);
  });

  it("network review with a prepared plan on Windows", async () => {
    routes["POST /network/diagnostics"] = {
      checked_at: 100, expires_at: 130, configuration_id: "c", blocking: false, platform: "windows", installed_service: false,
      checks: [
        { code: "configuration", state: "verified_local", details: { reason: "HTTP01_REQUIRES_NETWORK" } },
        { code: "https_port", state: "blocked", details: { port: 32181, reason: "HTTPS_PORT_UNAVAILABLE" } },
        { code: "dns", state: "unknown" }, { code: "acme_outbound", state: "warning" }, { code: "http_listener", state: "verified_local" },
        { code: "firewall", state: "warning" },
        { code: "internet", state: "unknown", details: { public_http_port: 80, server_http_port: 32180, public_https_port: 443, server_https_port: 32181 } },
      ],
      reconnect_urls: [{ url: "http://127.0.0.1:32190/settings", scope: "server_loopback" }],
    };
    routes["POST /network/firewall-plan"] = { id, program: "C:\\Tavrin\\tavrin-ai-server.exe", target: { http_port: 32180, http_required: true, https_port: 32181, network: true } };
    await render(<ReviewHost />);
    await act(async () => void review({ settings: { port: 32190 } }));
    await act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
    await act(async () => [...document.body.querySelectorAll("button")].find((b) => b.textContent === "[ui.net.configure]")!.click());
    await act(async () => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(document.body.querySelector("textarea")).not.toBeNull();
    const values = ["http://127.0.0.1:32190/settings", "32181", "80", "32180", "443", "32180, 32181"];
    expect(unmarkedText(values)).toEqual([]);
  });
});
