// Renders one settings tab in the frame it needs, with the server answered by
// a table of routes and every call recorded.
import { act, type ComponentType } from "react";
import { createRoot, type Root } from "react-dom/client";
import { vi } from "vitest";
import { DraftGuardProvider, useDraftGuard, type DraftGuard } from "../src/frame/DraftGuard";
import type { ShellContext } from "../src/frame/Shell";
import { makeTexts, TextsContext } from "../src/frame/texts";
import type { ServerSettingsModel } from "../src/settings/server/useServerSettings";
import type { SettingsTabProps } from "../src/settings/tab";
import { settingsContext } from "./settings-context";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export type Route = (body: unknown) => { status: number; body: unknown } | Promise<{ status: number; body: unknown }>;

export interface Harness {
  container: HTMLDivElement;
  calls: { method: string; path: string; body: unknown }[];
  context: ShellContext;
  guard: () => DraftGuard;
  render: (data: ShellContext["data"], selected?: boolean) => Promise<void>;
  text: () => string;
  click: (label: string) => Promise<void>;
  press: (element: HTMLElement) => Promise<void>;
  type: (input: HTMLInputElement, value: string) => Promise<void>;
  settle: () => Promise<void>;
  unmount: () => Promise<void>;
}

export function harness(Tab: ComponentType<SettingsTabProps>, routes: Record<string, Route>, server?: Partial<ServerSettingsModel>): Harness {
  const container = document.createElement("div");
  document.body.append(container);
  const root: Root = createRoot(container);
  const calls: Harness["calls"] = [];
  vi.stubGlobal("fetch", async (url: string, init: RequestInit) => {
    const path = url.replace(/^\/api\/v1/, "");
    const method = init.method ?? "GET";
    const body = init.body ? JSON.parse(init.body as string) : undefined;
    calls.push({ method, path, body });
    const route = routes[`${method} ${path}`];
    if (!route) return new Response(JSON.stringify({ error: { code: "NOT_FOUND" } }), { status: 404 });
    const answer = await new Promise<{ status: number; body: unknown }>((resolve, reject) => {
      init.signal?.addEventListener("abort", () => reject(new DOMException("The operation was aborted.", "AbortError")));
      Promise.resolve(route(body)).then(resolve, reject);
    });
    return new Response(JSON.stringify(answer.body), { status: answer.status });
  });
  let guard: DraftGuard | null = null;
  function Capture() {
    guard = useDraftGuard();
    return null;
  }
  const context: ShellContext = settingsContext({}, {
    show: vi.fn(), reportError: vi.fn(), access: { requestLogin: vi.fn(), refreshAccess: vi.fn() }, logout: vi.fn(),
    refresh: vi.fn(async () => {}), notify: vi.fn(), replaceData: vi.fn(),
  });
  const model = { applySavedElsewhere: vi.fn(), ...server } as unknown as ServerSettingsModel;
  const settle = () => act(async () => { for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0)); });
  const h: Harness = {
    container,
    calls,
    context,
    guard: () => guard!,
    render: async (data, selected = true) => {
      context.data = data;
      await act(async () =>
        root.render(
          <TextsContext.Provider value={makeTexts("en")}>
            <DraftGuardProvider>
              <Capture />
              <Tab context={{ ...context }} selected={selected} server={model} />
            </DraftGuardProvider>
          </TextsContext.Provider>,
        ),
      );
      await settle();
    },
    text: () => container.textContent ?? "",
    click: async (label) => {
      const button = [...container.querySelectorAll("button")].find((b) => b.textContent?.trim() === label);
      if (!button) throw new Error(`no button "${label}" in: ${container.textContent}`);
      if (button.disabled) throw new Error(`button "${label}" is disabled`);
      await act(async () => button.click());
      await settle();
    },
    press: async (element) => {
      await act(async () => element.click());
      await settle();
    },
    type: async (input, value) => {
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
      await act(async () => {
        setter.call(input, value);
        input.dispatchEvent(new Event("input", { bubbles: true }));
      });
    },
    settle,
    unmount: async () => {
      await act(async () => root.unmount());
      container.remove();
      vi.unstubAllGlobals();
    },
  };
  return h;
}

export const en = makeTexts("en").t;
