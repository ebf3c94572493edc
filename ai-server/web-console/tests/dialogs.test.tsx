import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { DraftGuardProvider, useDraftGuard, type DraftGuard } from "../src/frame/DraftGuard";
import type { DraftSource } from "../src/frame/draftGuard";
import { makeTexts, TextsContext } from "../src/frame/texts";
import { domRoot } from "./dom-root";

const page = domRoot();
let guard: DraftGuard;

function Capture() {
  guard = useDraftGuard();
  return null;
}

beforeEach(async () => {
  await page.render(
    <TextsContext.Provider value={makeTexts("en")}>
      <DraftGuardProvider>
        <Capture />
      </DraftGuardProvider>
    </TextsContext.Provider>,
  );
});

const buttons = () => [...page.container.querySelectorAll("button")].map((b) => b.textContent);
const click = (label: string) =>
  act(async () => {
    [...page.container.querySelectorAll("button")].find((b) => b.textContent === label)!.click();
  });
const source = (dirty: boolean, save?: () => Promise<boolean>): DraftSource => ({ dirty, discard: vi.fn(), save });

describe("unsaved-draft dialog", () => {
  it("runs the continuation at once when nothing is dirty", async () => {
    const next = vi.fn();
    guard.register("server", source(false));
    await act(async () => guard.leave(next));
    expect(next).toHaveBeenCalledTimes(1);
    expect(page.container.querySelector("[role=alertdialog]")).toBeNull();
  });

  it("with two dirty tabs offers only stay and discard-and-leave", async () => {
    const next = vi.fn();
    const server = source(true, async () => true);
    guard.register("server", server);
    guard.register("https", source(true, async () => true));
    await act(async () => guard.leave(next));
    expect(page.container.textContent).toContain("Unsaved changes");
    expect(buttons()).toEqual([makeTexts("en").t("settings.stay"), makeTexts("en").t("settings.discardLeave")]);
    await click(makeTexts("en").t("settings.stay"));
    expect(next).not.toHaveBeenCalled();
    expect(server.discard).not.toHaveBeenCalled();
    await act(async () => guard.leave(next));
    await click(makeTexts("en").t("settings.discardLeave"));
    expect(server.discard).toHaveBeenCalledTimes(1);
    expect(next).toHaveBeenCalledTimes(1);
    expect(guard.dirtyCount()).toBe(0);
  });

  it("keeps the dialog open when the one dirty tab fails to save, and leaves once it saves", async () => {
    const next = vi.fn();
    const outcomes = [false, true];
    guard.register("storage", source(true, async () => outcomes.shift()!));
    await act(async () => guard.leave(next));
    await click("Save and continue");
    expect(next).not.toHaveBeenCalled();
    expect(page.container.querySelector("[role=alertdialog]")).not.toBeNull();
    await click("Save and continue");
    expect(next).toHaveBeenCalledTimes(1);
    expect(page.container.querySelector("[role=alertdialog]")).toBeNull();
  });

  it("asks the browser before the tab closes while a draft is dirty", () => {
    guard.register("server", source(true));
    const event = new Event("beforeunload", { cancelable: true });
    window.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
    guard.clear("server");
    const clean = new Event("beforeunload", { cancelable: true });
    window.dispatchEvent(clean);
    expect(clean.defaultPrevented).toBe(false);
  });
});
