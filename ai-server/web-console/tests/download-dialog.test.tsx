// The download dialog against a scripted server: plans, stale tokens, a
// refused plan and the progress of a followed installation.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { initialView } from "../src/frame/address";
import { domRoot } from "./dom-root";
import { settingsContext } from "./settings-context";
import { languageCodes, makeTexts, TextsContext, type LanguageCode } from "../src/frame/texts";
import { DownloadDialog } from "../src/screens/DownloadDialog";
import { durationText } from "../src/screens/catalog";

type Handler = (method: string, path: string, body: Record<string, unknown>) => [number, unknown];
let calls: { method: string; path: string; body: Record<string, unknown> }[];

function serve(handler: Handler) {
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    const path = url.replace("/api/v1", "");
    const body = init.body ? JSON.parse(String(init.body)) : {};
    calls.push({ method: init.method ?? "GET", path, body });
    const [status, reply] = handler(init.method ?? "GET", path, body);
    return new Response(JSON.stringify(reply), { status });
  });
}

const plan = (token: string, extra: Record<string, unknown> = {}) => ({
  offer: { id: "o1" }, model: { id: "o1", name: "Offer One" }, engine: { id: "e1", name: "Engine", version: "1" }, engines: [],
  engine_reused: true, model_download_bytes: 0, engine_download_bytes: 0, total_download_bytes: 0, can_install: true, reason: null,
  plan_token: token, capacity: null, ...extra,
});

async function open(operations: unknown[] = [], language: LanguageCode = "en") {
  const context = settingsContext({ operations: { data: operations } }, { view: { ...initialView, page: "models", modelsTab: "catalog" } });
  await page.render(
    <TextsContext.Provider value={makeTexts(language)}>
      <DownloadDialog offer={{ id: "o1", kind: "model", name: "Offer One" }} context={context} onClose={() => {}} />
    </TextsContext.Provider>,
  );
  await settle();
}

const settle = () => act(async () => { for (let i = 0; i < 5; i++) await Promise.resolve(); });
const button = (text: string) => [...page.container.querySelectorAll("button")].find((b) => b.textContent === text) as HTMLButtonElement;
const click = async (text: string) => {
  await act(async () => button(text).click());
  await settle();
};

beforeEach(() => {
  calls = [];
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});
const page = domRoot();

describe("download dialog", () => {
  // The plan says whether the model's files are counted once (linked into place) or twice (copied).
  it.each([
    ["linked_download", "mc.capacityLinked"],
    ["copied_download", "mc.capacityCopied"],
  ])("words a budget of basis %s", async (basis, key) => {
    const capacity = { status: "sufficient", assessment_basis: basis, missing_download_bytes: 10, volumes: [] };
    serve((_, path) => (path === "/installations/preview" ? [200, plan("t", { capacity })] : [404, {}]));
    await open();
    expect(page.container.querySelector(".capacity-basis")?.textContent).toBe(makeTexts("en").t(key));
  });

  it("after a stale plan token, retry computes a fresh plan and installs with its token", async () => {
    let round = 0;
    serve((_, path, body) => {
      if (path === "/installations/preview") return [200, plan(`token-${++round}`)];
      if (path === "/installations") return body.plan_token === "token-1" ? [409, { error: { code: "INSTALLATION_PLAN_CHANGED" } }] : [200, { id: "op-1" }];
      return [404, {}];
    });
    await open();
    await click("Download");
    expect(page.container.textContent).toContain("The download plan changed. Check the sizes again.");
    expect(button("Download").disabled).toBe(true);
    await click("Retry");
    expect(button("Download").disabled).toBe(false);
    await click("Download");
    const installs = calls.filter((c) => c.path === "/installations");
    expect(installs.map((c) => c.body)).toEqual([
      { offer: "o1", plan_token: "token-1", engine: "e1" },
      { offer: "o1", plan_token: "token-2", engine: "e1" },
    ]);
    expect(page.container.textContent).toContain("Installation progress");
    expect(page.container.textContent).toContain("0.0 %");
    const bar = page.container.querySelector("progress")!;
    expect([bar.max, bar.value]).toEqual([1, 0]);
  });

  it("keeps download disabled for a refused plan and names the reason", async () => {
    serve((_, path) => (path === "/installations/preview" ? [200, plan("t", { can_install: false, reason: "ALREADY_INSTALLED" })] : [404, {}]));
    await open();
    expect(page.container.textContent).toContain("Installed");
    expect(button("Download").disabled).toBe(true);
  });

  it("follows an unfinished install of the offer at once, without asking for a plan, until it completes", async () => {
    vi.useFakeTimers();
    let looks = 0;
    serve((_, path) => {
      if (path !== "/operations") return [404, {}];
      looks++;
      const done = looks > 1;
      return [200, { data: [{ id: "op-7", kind: "install", target: "o1", status: done ? "completed" : "running", phase: "downloading",
        bytes: done ? 200 : 50, total: 200, created_at: 1 }] }];
    });
    await open([{ id: "op-7", kind: "install", target: "o1", status: "running", phase: "preparing", bytes: 0, total: 200, created_at: 1 }]);
    expect(page.container.textContent).toContain("Preparing");
    for (let i = 0; i < 4; i++) {
      await act(async () => vi.advanceTimersByTime(1000));
      await settle();
    }
    expect(page.container.textContent).toContain("Installation completed");
    expect(page.container.textContent).toContain("100.0 %");
    expect(looks).toBe(2);
    expect(calls.some((c) => c.path === "/installations/preview")).toBe(false);
    expect(button("Close")).toBeTruthy();
  });
});

// An installation that ended without its model: what happened in a sentence of the page's
// language, the code beside it, and what trying again does, said only where it is so.
describe("an installation that did not complete", () => {
  const ended = (status: string, error: string | null, bytes: number) =>
    [{ id: "op-9", kind: "install", target: "o1", status, error, phase: "downloading", bytes, total: 4096, created_at: 1 }];
  const resumes = "mc.resumes";
  const anew = "mc.startsAnew";

  it.each([
    ["INTEGRITY_FAILED", 2048, "mc.integrityFailedWhy", anew],
    ["DOWNLOAD_FAILED", 2048, "mc.downloadFailedWhy", null],
    ["SERVER_RESTARTED", 2048, "mc.stoppedWhy", resumes],
    ["SERVER_RESTARTED", 0, "mc.stoppedWhy", null],
    ["SERVER_ENDED_UNCLEANLY", 2048, "mc.endedUncleanlyWhy", resumes],
    ["HUB_REPOSITORY_GATED", 0, "mc.repositoryGated", null],
    ["HUB_REPOSITORY_NOT_FOUND", 0, "mc.repositoryNotFound", null],
    ["HUB_TOKEN_REFUSED", 0, "mc.tokenRefused", null],
    ["MODEL_NOT_CHAT", 0, "mc.modelNotChat", null],
    ["ENGINE_CANNOT_RUN", 4096, "mc.engineCannotRunWhy", null],
    ["STORAGE_SPACE_EXHAUSTED", 2048, "mc.spaceExhausted", resumes],
    ["INSTALLATION_SPACE_REQUIRED", 0, "mc.spaceExhausted", null],
    ["HUB_RATE_LIMITED", 2048, "mc.hubRateLimited", resumes],
    ["HUB_UNAVAILABLE", 2048, "mc.hubUnreachable", resumes],
    ["HUB_REFUSED", 2048, "mc.hubRefused", resumes],
    ["ENGINE_RELEASES_RATE_LIMITED", 0, "mc.releasesRateLimited", null],
    ["ENGINE_RELEASES_REFUSED", 0, "mc.releasesRefused", null],
    ["ENGINE_RELEASES_UNAVAILABLE", 0, "mc.releasesUnreachable", null],
    ["PUBLISH_FAILED", 4096, "mc.installFailedWhy", null],
  ])("%s after %i bytes, in English and German", async (code, bytes, key, retry) => {
    for (const language of ["en", "de"] as const) {
      const texts = makeTexts(language);
      await open(ended("failed", code, bytes), language);
      const shown = page.container.textContent ?? "";
      expect(shown, language).toContain(texts.t(key));
      expect(page.container.querySelector(".explained-error code")?.textContent).toBe(code);
      for (const line of [resumes, anew]) expect(shown.includes(texts.t(line)), `${language} ${line}`).toBe(line === retry);
      expect(button(texts.t("retry")), language).toBeTruthy();
      await page.unmount();
    }
  });

  it("in German, says what happened to the download, and that trying again goes on only where it does", async () => {
    const german = makeTexts("de");
    await open(ended("failed", "INTEGRITY_FAILED", 2048), "de");
    expect(page.container.textContent).toContain("Was ankam, ist nicht das, was der Hub veröffentlicht; nichts davon wurde installiert.");
    expect(page.container.textContent).not.toContain(german.t("mc.resumes"));
    expect(page.container.textContent).toContain("Davon wurde nichts behalten: Ein neuer Versuch lädt es von vorn herunter.");
    await page.unmount();

    // Stopped by a restart: interrupted with its bytes kept, not failed.
    await open([{ ...ended("failed", "SERVER_RESTARTED", 30 * 1024 ** 2)[0], total: 60 * 1024 ** 2 }], "de");
    const shown = page.container.textContent ?? "";
    expect(shown).toContain("Download unterbrochen");
    expect(shown).toContain("Der Server wurde während des Downloads beendet oder neu gestartet.");
    expect(shown).toContain("Geladene Teile bleiben erhalten: Ein neuer Versuch setzt dort fort, wo der Download stehen blieb.");
    expect(shown).toContain("30 MiB / 60 MiB · 50,0 %");
    expect(shown).not.toContain(german.t("error"));
    expect((page.container.querySelector("progress") as HTMLProgressElement).value).toBe(30 * 1024 ** 2);
  });

  it("a cancelled download reads as cancelled, says its parts are kept, and offers Retry", async () => {
    await open(ended("cancelled", "OPERATION_CANCELLED", 2048));
    const shown = page.container.textContent ?? "";
    expect(shown).toContain("Installation cancelled");
    expect(shown).toContain(makeTexts("en").t("mc.resumes"));
    expect(page.container.querySelector(".explained-error")).toBeNull();
    expect(button("Retry")).toBeTruthy();
  });
});


// A download the server tries again: the dialog says which attempt comes, in how long and why, in
// every language; once bytes come again, it says nothing more of it.
describe("a download tried again", () => {
  const now = 1_767_000_000;
  const retried = (retry: Record<string, unknown> | null, bytes = 1024) => ({
    id: "op-5", kind: "install", target: "o1", status: "running", phase: "downloading", bytes, total: 4096, created_at: 1, retry,
  });
  const failing = { attempt: 2, attempts: 5, reason: "DOWNLOAD_FAILED", http_status: null, next_attempt_at: now + 8 };

  it.each(languageCodes)("in %s", async (language) => {
    vi.useFakeTimers();
    vi.setSystemTime(now * 1000);
    const texts = makeTexts(language);
    let looks = 0;
    serve((_, path) => (path === "/operations" ? [200, { data: [++looks > 1 ? retried(null, 3000) : retried(failing)] }] : [404, {}]));
    await open([retried(failing)], language);
    const note = () => page.container.querySelector(".retry-note")?.textContent ?? null;
    expect(note()).toBe(
      `${texts.t("mc.retryIn", { attempt: texts.number(2), attempts: texts.number(5), time: durationText(8, (n) => texts.number(n)) })} ` +
        `${texts.t("mc.retryCut")} DOWNLOAD_FAILED`,
    );
    expect(page.container.textContent).toContain(texts.t("mc.downloading"));
    for (let i = 0; i < 2; i++) {
      await act(async () => vi.advanceTimersByTime(1000));
      await settle();
    }
    expect(looks).toBe(2);
    expect(note()).toBeNull();
    await page.unmount();
  });
});
