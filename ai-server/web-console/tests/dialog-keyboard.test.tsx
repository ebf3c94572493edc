import { act, useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { Modal, tabStops } from "../src/frame/Dialog";
import { domRoot } from "./dom-root";

const page = domRoot();

const press = (key: string, shiftKey = false) =>
  act(async () => {
    (document.activeElement ?? document.body).dispatchEvent(new KeyboardEvent("keydown", { key, shiftKey, bubbles: true, cancelable: true }));
  });
const focused = () => (document.activeElement as HTMLElement | null)?.dataset.name ?? document.activeElement?.tagName;

// A page with an opener button and a dialog it opens; `inner` opens a second dialog over the first.
function Page({ body, onEscape }: { body: React.ReactNode; onEscape?: () => void }) {
  const [open, setOpen] = useState(false);
  const [inner, setInner] = useState(false);
  return (
    <>
      <button data-name="opener" onClick={() => setOpen(true)}>open</button>
      <button data-name="behind">behind</button>
      {open && (
        <Modal labelledBy="t" onEscape={() => { onEscape?.(); setOpen(false); }}>
          <h2 id="t">Title</h2>
          {body}
          <button data-name="inner-opener" onClick={() => setInner(true)}>more</button>
          {inner && (
            <Modal labelledBy="u" onEscape={() => setInner(false)}>
              <h2 id="u">Inner</h2>
              <button data-name="inner-only">only</button>
            </Modal>
          )}
        </Modal>
      )}
    </>
  );
}

async function openWith(body: React.ReactNode, onEscape?: () => void) {
  await page.render(<Page body={body} onEscape={onEscape} />);
  const opener = page.container.querySelector<HTMLButtonElement>("[data-name=opener]")!;
  opener.focus();
  await act(async () => opener.click());
}

describe("a dialog owns the keyboard", () => {
  it("takes the focus to its first field, holds Tab inside both ways, and gives it back on Escape", async () => {
    const escaped = vi.fn();
    await openWith(
      <>
        <button data-name="safe" data-autofocus>Cancel</button>
        <input data-name="field" />
        <button data-name="last">Remove</button>
      </>,
      escaped,
    );
    expect(focused()).toBe("field");
    const forward = [];
    for (let i = 0; i < 4; i++) {
      await press("Tab");
      forward.push(focused());
    }
    expect(forward).toEqual(["last", "inner-opener", "safe", "field"]);
    await press("Tab", true);
    await press("Tab", true);
    expect(focused()).toBe("inner-opener");
    await press("Escape");
    expect(escaped).toHaveBeenCalledTimes(1);
    expect(page.container.querySelector("[role=dialog]")).toBeNull();
    expect(focused()).toBe("opener");
  });

  // The dialog takes Tab itself: it must select as a page's own Tab does, or typing adds to the value.
  it.each(["Tab", "Shift+Tab"])("%s onto a filled field selects its value whole, so that typing replaces it", async (key) => {
    await openWith(
      <>
        <input data-name="first" defaultValue="8192" />
        <button data-name="between">Apply</button>
        <input data-name="second" defaultValue="512" />
      </>,
    );
    const back = key === "Shift+Tab";
    page.container.querySelector<HTMLButtonElement>("[data-name=between]")!.focus();
    await press("Tab", back);
    const field = document.activeElement as HTMLInputElement;
    expect(field.dataset.name).toBe(back ? "first" : "second");
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, field.value.length]);
  });

  it("without a field starts on its safest action, and brings focus back that strayed behind it", async () => {
    await openWith(
      <>
        <button data-name="danger">Remove</button>
        <button data-name="safe" data-autofocus>Cancel</button>
      </>,
    );
    expect(focused()).toBe("safe");
    await act(async () => page.container.querySelector<HTMLButtonElement>("[data-name=behind]")!.focus());
    expect(focused()).toBe("safe");
  });

  it("answers Escape in the newest dialog only, and each one returns focus to its own opener", async () => {
    const escaped = vi.fn();
    await openWith(<button data-name="safe" data-autofocus>Cancel</button>, escaped);
    const innerOpener = page.container.querySelector<HTMLButtonElement>("[data-name=inner-opener]")!;
    innerOpener.focus();
    await act(async () => innerOpener.click());
    expect(focused()).toBe("inner-only");
    await press("Tab");
    expect(focused()).toBe("inner-only");
    await press("Escape");
    expect(escaped).not.toHaveBeenCalled();
    expect(page.container.querySelectorAll("[role=dialog]")).toHaveLength(1);
    expect(focused()).toBe("inner-opener");
    await press("Escape");
    expect(escaped).toHaveBeenCalledTimes(1);
    expect(focused()).toBe("opener");
  });

  // A call that disables every control (a plan loading) must not drop the focus on the page behind.
  it("keeps the focus in while its controls wait for a call, and hands it to the safest action once there", async () => {
    let setPending: (pending: boolean) => void = () => {};
    function Loading() {
      const [pending, set] = useState(false);
      setPending = set;
      return (
        <Modal labelledBy="t" onEscape={() => {}}>
          <h2 id="t">Plan</h2>
          <button data-name="cancel" data-autofocus disabled={pending}>Cancel</button>
          <button data-name="go" disabled={pending}>Download</button>
        </Modal>
      );
    }
    await page.render(<Loading />);
    expect(focused()).toBe("cancel");
    await act(async () => setPending(true));
    expect(document.activeElement).toBe(page.container.querySelector("[role=dialog]"));
    await act(async () => setPending(false));
    expect(focused()).toBe("cancel");
  });

  it("keeps a locked dialog open on Escape", async () => {
    function Locked() {
      const [open, setOpen] = useState(true);
      return open ? <Modal labelledBy="t" onEscape={null}><h2 id="t">Busy</h2><button onClick={() => setOpen(false)}>x</button></Modal> : null;
    }
    await page.render(<Locked />);
    await press("Escape");
    expect(page.container.querySelector("[role=dialog]")).not.toBeNull();
  });
});

describe("tab stops", () => {
  it("skip disabled controls and the inside of closed details, and stop once per radio group at its checked button", () => {
    page.container.innerHTML = `
      <button data-name="a">a</button>
      <button data-name="off" disabled>off</button>
      <input type="radio" name="mode" data-name="r1" />
      <input type="radio" name="mode" data-name="r2" checked />
      <input type="radio" name="other" data-name="o1" />
      <input type="radio" name="other" data-name="o2" />
      <details><summary data-name="summary">more</summary><input data-name="hidden-inside" /></details>
      <details open><summary data-name="open-summary">open</summary><input data-name="shown-inside" /></details>
      <span tabindex="-1" data-name="skipped">x</span>
      <span tabindex="0" data-name="span">y</span>`;
    expect(tabStops(page.container).map((e) => e.dataset.name)).toEqual(["a", "r2", "o1", "summary", "open-summary", "shown-inside", "span"]);
  });
});
