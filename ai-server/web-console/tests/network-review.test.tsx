import { act, useEffect } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { makeTexts, TextsContext } from "../src/frame/texts";
import {
  canContinue, checkLabel, checkNotes, expiryDelayMs, planCommand, portsToOpen, posixQuote, powershellQuote,
  type Diagnosis, type FirewallPlan,
} from "../src/settings/review/networkReview";
import { useNetworkReview, type NetworkReview } from "../src/settings/review/useNetworkReview";
import { domRoot } from "./dom-root";

const en = makeTexts("en");

function diagnosis(over: Partial<Diagnosis> = {}): Diagnosis {
  return {
    checked_at: 1_800_000_000, expires_at: 1_800_000_030, configuration_id: "cfg", blocking: false,
    checks: [{ code: "http_listener", state: "verified_local", details: { port: 32180 } }],
    platform: "linux", installed_service: false, reconnect_urls: [], ...over,
  };
}

const plan = (over: Partial<FirewallPlan> = {}): FirewallPlan => ({
  id: "3f8a2c1e-0000-4000-8000-000000000001",
  program: "/opt/tavrin/tavrin-ai-server",
  target: { http_port: 32180, http_required: true, https_port: 32181, network: true },
  ...over,
});

describe("network review rules", () => {
  it.each([
    [30, 30_000],
    [0, 0],
    [-5, 0],
  ])("a diagnosis valid for %s s expires after %s ms", (seconds, ms) => {
    expect(expiryDelayMs({ checked_at: 100, expires_at: 100 + seconds })).toBe(ms);
  });

  const verified = diagnosis();
  const warned = diagnosis({ checks: [{ code: "internet", state: "unknown" }] });
  it.each([
    ["all verified", verified, false, false, false, true],
    ["a warning, not acknowledged", diagnosis({ checks: [{ code: "firewall", state: "warning" }] }), false, false, false, false],
    ["an unknown check, acknowledged", warned, false, false, true, true],
    ["blocking, acknowledged", diagnosis({ blocking: true, checks: [{ code: "configuration", state: "blocked" }] }), false, false, true, false],
    ["expired", verified, false, true, false, false],
    ["while a call runs", verified, true, false, false, false],
    ["without a diagnosis", null, false, false, true, false],
  ] as const)("continue with %s", (_name, diag, running, expired, acknowledged, allowed) => {
    expect(canContinue({ running, diagnosis: diag, expired, acknowledged })).toBe(allowed);
  });

  it.each([
    ["dns", "DNS (A/AAAA)"],
    ["acme_outbound", "ACME HTTPS"],
    ["https_port", "HTTPS port"],
    ["internet", "Reachability from the Internet"],
    ["public_http", "public_http"],
  ])("check %s reads %s", (code, label) => {
    expect(checkLabel(code, en)).toBe(label);
  });

  it("adds the notes a check's details call for", () => {
    expect(checkNotes({ code: "https_port", state: "blocked", details: { port: 32181, reason: "HTTPS_PORT_UNAVAILABLE" } }, en)).toEqual([
      en.t("net.portUsed"), "HTTPS · 32181",
    ]);
    expect(checkNotes({ code: "configuration", state: "blocked", details: { reason: "HTTP01_REQUIRES_NETWORK" } }, en)).toEqual([en.t("net.http01")]);
    expect(checkNotes({ code: "internet", state: "unknown", details: {
      public_http_port: 80, server_http_port: 32180, public_https_port: 443, server_https_port: 32181,
    } }, en)).toEqual(["HTTP-01: 80 → 32180", "HTTPS: 443 → 32181"]);
    expect(checkNotes({ code: "internet", state: "unknown", details: { public_http_port: null, server_http_port: 32180 } }, en)).toEqual([]);
  });

  it.each([
    [{ http_port: 32180, http_required: true, https_port: 32181, network: true }, [32180, 32181]],
    [{ http_port: 32180, http_required: false, https_port: 32181, network: true }, [32181]],
    [{ http_port: 32180, http_required: true, https_port: null, network: true }, [32180]],
    [{ http_port: 32180, http_required: true, https_port: 32181, network: false }, []],
  ])("plan target %j opens %j", (target, ports) => {
    expect(portsToOpen(plan({ target }))).toEqual(ports);
  });

  it("quotes for PowerShell and a POSIX shell", () => {
    expect(powershellQuote("C:\\Tavrin's\\x.exe")).toBe("'C:\\Tavrin''s\\x.exe'");
    expect(posixQuote("/opt/it's/x")).toBe("'/opt/it'\\''s/x'");
  });

  const quoted = "C:\\Program Files\\Tavrin's AI\\tavrin-ai-server.exe";
  it.each([
    ["the installed service on Windows", diagnosis({ platform: "windows", installed_service: true }), plan({ program: quoted }), ["Private"],
      "& 'C:\\Program Files\\Tavrin''s AI\\tavrin-ai-server.exe' --apply-network-plan '3f8a2c1e-0000-4000-8000-000000000001'"],
    ["the installed service on Linux", diagnosis({ installed_service: true }), plan({ program: "/opt/it's/tavrin-ai-server" }), [],
      "sudo -- '/opt/it'\\''s/tavrin-ai-server' --apply-network-plan '3f8a2c1e-0000-4000-8000-000000000001'"],
    ["no service on Windows", diagnosis({ platform: "windows" }), plan({ program: quoted }), ["Private"],
      "New-NetFirewallRule -Name 'TavrinAIServer-Manual-3f8a2c1e-0000-4000-8000-000000000001' -DisplayName 'Tavrin AI Server TCP'" +
      " -Direction Inbound -Action Allow -Protocol TCP -Program 'C:\\Program Files\\Tavrin''s AI\\tavrin-ai-server.exe'" +
      " -LocalPort 32180,32181 -Profile Private -RemoteAddress Any"],
    ["no service, ufw", diagnosis({ checks: [{ code: "firewall", state: "warning", details: { manager: "ufw" } }] }), plan(), [],
      "sudo ufw allow 32180/tcp comment 'TavrinAIServer-manual'\nsudo ufw allow 32181/tcp comment 'TavrinAIServer-manual'"],
    ["no service, nft", diagnosis({ checks: [{ code: "firewall", state: "warning", details: { manager: "nftables" } }] }), plan(), [], null],
    ["no service on Windows, no port", diagnosis({ platform: "windows" }), plan({ target: { network: false } }), ["Private"], null],
  ] as const)("command for %s", (_name, diag, firewallPlan, profiles, command) => {
    expect(planCommand(diag, firewallPlan, profiles)).toBe(command);
  });
});

let review: NetworkReview;
const fetchMock = vi.fn();

function Host() {
  const hook = useNetworkReview();
  useEffect(() => {
    review = hook.review;
  });
  return <>{hook.dialog}</>;
}

function reply(status: number, body: unknown) {
  return new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json" } });
}

async function mount() {
  await page.render(
    <TextsContext.Provider value={en}>
      <Host />
    </TextsContext.Provider>,
  );
}

beforeEach(() => {
  vi.useFakeTimers();
  fetchMock.mockReset();
  vi.stubGlobal("fetch", fetchMock);
});
afterEach(() => {
  document.body.innerHTML = "";
  vi.unstubAllGlobals();
  vi.useRealTimers();
});
const page = domRoot();
beforeEach(() => mount());

const button = (label: string) => [...document.body.querySelectorAll("button")].find((b) => b.textContent === label)!;
const continueButton = () => button("Continue");
const flush = () => act(async () => { await vi.advanceTimersByTimeAsync(0); });

async function open(request = { settings: { port: 32190 } }) {
  let answer: Promise<boolean> | undefined;
  await act(async () => {
    answer = review(request);
  });
  await flush();
  return { answer: answer! };
}

describe("network review dialog", () => {
  it("continues on a verified diagnosis, and turns continue off when the diagnosis expires", async () => {
    fetchMock.mockResolvedValueOnce(reply(200, diagnosis()));
    const { answer } = await open();
    expect(fetchMock.mock.calls[0][0]).toBe("/api/v1/network/diagnostics");
    expect(JSON.parse(fetchMock.mock.calls[0][1].body)).toEqual({ settings: { port: 32190 } });
    expect(continueButton().disabled).toBe(false);
    await act(async () => { await vi.advanceTimersByTimeAsync(29_999); });
    expect(continueButton().disabled).toBe(false);
    await act(async () => { await vi.advanceTimersByTimeAsync(1); });
    expect(continueButton().disabled).toBe(true);
    expect(document.body.textContent).toContain(en.t("net.expired"));
    expect(button(en.t("net.configure")).disabled).toBe(true);
    await act(async () => button("Cancel").click());
    expect(await answer).toBe(false);
  });

  it("needs the acknowledgement for an unverifiable check, and resolves true", async () => {
    fetchMock.mockResolvedValueOnce(reply(200, diagnosis({ checks: [{ code: "internet", state: "unknown" }] })));
    const { answer } = await open();
    expect(continueButton().disabled).toBe(true);
    const acknowledge = document.body.querySelector<HTMLInputElement>(".acknowledge input")!;
    await act(async () => acknowledge.click());
    expect(continueButton().disabled).toBe(false);
    await act(async () => continueButton().click());
    expect(await answer).toBe(true);
    expect(document.body.querySelector("[role=dialog]")).toBeNull();
  });

  it("never continues on a blocking diagnosis", async () => {
    fetchMock.mockResolvedValueOnce(reply(200, diagnosis({ blocking: true, checks: [{ code: "configuration", state: "blocked" }] })));
    const { answer } = await open();
    expect(document.body.querySelector(".acknowledge")).toBeNull();
    expect(continueButton().disabled).toBe(true);
    await act(async () => document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    expect(await answer).toBe(false);
  });

  it("aborts the check after 25 s and shows the failure, then checks again", async () => {
    fetchMock.mockImplementationOnce((_url, init: RequestInit) =>
      new Promise((_resolve, reject) => init.signal!.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError")))));
    await open();
    expect(document.body.textContent).toContain(en.t("net.checking"));
    await act(async () => { await vi.advanceTimersByTimeAsync(25_000); });
    expect(document.body.querySelector("[role=alert]")!.textContent).toContain(en.t("net.failedNoAnswer"));
    fetchMock.mockResolvedValueOnce(reply(200, diagnosis()));
    await act(async () => button(en.t("net.recheck")).click());
    await flush();
    expect(document.body.querySelector("[role=alert]")).toBeNull();
    expect(continueButton().disabled).toBe(false);
  });

  it("prepares a plan from the diagnosis and shows its command", async () => {
    const ufw = diagnosis({ checks: [{ code: "firewall", state: "warning", details: { manager: "ufw" } }] });
    fetchMock.mockResolvedValueOnce(reply(200, ufw)).mockResolvedValueOnce(reply(200, plan()));
    await open();
    await act(async () => button(en.t("net.configure")).click());
    await flush();
    expect(fetchMock.mock.calls[1][0]).toBe("/api/v1/network/firewall-plan");
    expect(JSON.parse(fetchMock.mock.calls[1][1].body)).toEqual({
      diagnostic: { settings: { port: 32190 } }, configuration_id: "cfg", checked_at: 1_800_000_000, profiles: ["Domain", "Private", "Public"],
    });
    expect(document.body.textContent).toContain("TCP: 32180, 32181");
    expect(document.body.querySelector("textarea")!.value).toBe(planCommand(ufw, plan(), []));
    expect(document.body.querySelector("[role=group], fieldset")).toBeNull();
  });

  const installed = "/opt/tavrin-ai-server/tavrin-ai-server";
  it.each([
    ["the installed service", true, plan({ program: installed }),
      `sudo -- '${installed}' --apply-network-plan '3f8a2c1e-0000-4000-8000-000000000001'`, "net.localProcedure"],
    ["a server started by hand", false, plan({ program: installed }), null, "net.noCommandService"],
    ["a server started by hand that opens no port", false, plan({ program: installed, target: { network: false } }), null, "net.noCommandPorts"],
  ] as const)("on Linux, for %s, shows the command to run or says why there is none", async (_name, service, firewallPlan, command, text) => {
    fetchMock.mockResolvedValueOnce(reply(200, diagnosis({ installed_service: service }))).mockResolvedValueOnce(reply(200, firewallPlan));
    await open();
    await act(async () => button(en.t("net.configure")).click());
    await flush();
    expect(document.body.querySelector("textarea")?.value ?? null).toBe(command);
    expect(document.body.textContent).toContain(en.t(text));
    if (command === null) expect(document.body.textContent).not.toContain("Run this command");
  });

  it("names the certificate file the server cannot read, asks for no acknowledgement and warns of no port change", async () => {
    // Beside a check that cannot be verified, which a blocked diagnosis asks no acknowledgement of.
    const checks = [
      { code: "tls_files", state: "blocked", details: { file: "key_file", path: "/etc/tavrin/missing.key", reason: "TLS_FILE_UNAVAILABLE" } },
      { code: "internet", state: "unknown" },
    ];
    fetchMock.mockResolvedValueOnce(reply(200, diagnosis({ blocking: true, checks })));
    await open({ tls: { mode: "external", key_file: "/etc/tavrin/missing.key" } } as never);
    const check = document.body.querySelector(".checks li")!.textContent!;
    expect(check).toContain(en.t("net.tlsFiles"));
    expect(check).toContain(`${en.t("tlsKeyFile")}: /etc/tavrin/missing.key`);
    expect(check).toContain(en.t("net.tlsFileUnreadable"));
    expect(document.body.textContent).not.toContain(en.t("net.reconnect"));
    expect(document.body.querySelector(".acknowledge")).toBeNull();
    expect(continueButton().disabled).toBe(true);
  });

  it.each([
    [400, "INVALID_SETTINGS", "net.failedSettings"],
    [409, "NETWORK_CHECK_BUSY", "net.failedBusy"],
    [400, "INVALID_TLS_CONFIG", "net.failedHttps"],
    [400, "INVALID_CERTIFICATE", "net.failedHttps"],
    [500, "STORAGE_UNAVAILABLE", "net.failed"],
  ])("a check refused with %s %s says %s, with the code under the details", async (status, code, key) => {
    fetchMock.mockResolvedValueOnce(reply(status, { error: { code } }));
    await open();
    const alert = document.body.querySelector("[role=alert]")!;
    expect(alert.textContent).toContain(en.t(key));
    expect(alert.querySelector("code")!.textContent).toBe(code);
  });

  it("on Windows sends the chosen profiles and drops a plan when they change", async () => {
    fetchMock.mockResolvedValueOnce(reply(200, diagnosis({ platform: "windows" }))).mockResolvedValueOnce(reply(200, plan()));
    await open();
    const boxes = () => [...document.body.querySelectorAll<HTMLInputElement>("fieldset input[type=checkbox]")];
    expect(boxes().map((box) => box.checked)).toEqual([true, true, true]);
    await act(async () => boxes()[0].click());
    await act(async () => boxes()[2].click());
    await act(async () => button(en.t("net.configure")).click());
    await flush();
    expect(JSON.parse(fetchMock.mock.calls[1][1].body).profiles).toEqual(["Private"]);
    expect(document.body.querySelector("textarea")!.value).toContain("-LocalPort 32180,32181 -Profile Private -RemoteAddress Any");
    await act(async () => boxes()[1].click());
    expect(document.body.querySelector("textarea")).toBeNull();
    expect(button(en.t("net.configure")).disabled).toBe(true);
  });

  it("allows one review at a time and answers false when its screen goes away", async () => {
    fetchMock.mockResolvedValue(reply(200, diagnosis()));
    const { answer: first } = await open();
    expect(await review({ settings: {} })).toBe(false);
    await page.unmount();
    expect(await first).toBe(false);
    await mount();
    const { answer: again } = await open();
    expect(document.body.querySelector("[role=dialog]")).not.toBeNull();
    await act(async () => button("Cancel").click());
    expect(await again).toBe(false);
  });
});
