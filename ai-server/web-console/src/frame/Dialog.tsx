import { useLayoutEffect, useRef, type ReactNode } from "react";
import { X } from "lucide-react";
import { useTexts } from "./texts";

// Open dialogs, the newest last: only it answers the keyboard.
const openDialogs: HTMLElement[] = [];

// The controls that held the focus lately, the newest last: a control that
// opens a dialog is often disabled (and so blurred) while its call runs.
const recentFocus: HTMLElement[] = [];
if (typeof document !== "undefined")
  document.addEventListener("focusin", (event) => {
    if (!(event.target instanceof HTMLElement)) return;
    recentFocus.push(event.target);
    if (recentFocus.length > 16) recentFocus.shift();
  });

function openerOf(dialog: HTMLElement): HTMLElement | null {
  const active = document.activeElement;
  const candidates = [active instanceof HTMLElement ? active : null, ...[...recentFocus].reverse()];
  return candidates.find((e) => e && e !== document.body && e.isConnected && !dialog.contains(e)) ?? null;
}

// Focus goes back once the opener takes it again (it may stay disabled a moment
// longer than the dialog lives), unless the administrator moved it elsewhere.
function giveFocusBack(opener: HTMLElement, closed: HTMLElement) {
  let tries = 0;
  const attempt = () => {
    const active = document.activeElement;
    if (!opener.isConnected || (active && active !== document.body && active !== opener && !closed.contains(active))) return;
    opener.focus();
    if (document.activeElement !== opener && ++tries < 40) window.setTimeout(attempt, 25);
  };
  attempt();
}

const focusable = "a[href], button, input, select, textarea, summary, [tabindex]";

function shown(element: HTMLElement, root: HTMLElement): boolean {
  // Without layout (no rectangles for the dialog itself) every element counts as shown.
  if (root.getClientRects().length > 0 && element.getClientRects().length === 0) return false;
  for (let node = element.parentElement; node && node !== root; node = node.parentElement)
    if (node instanceof HTMLDetailsElement && !node.open && element !== node.querySelector(":scope > summary")) return false;
  return !element.closest("[hidden], [inert]");
}

/** What Tab visits inside `root`, in order: one stop per radio group, at its checked button. */
export function tabStops(root: HTMLElement): HTMLElement[] {
  const stops: HTMLElement[] = [];
  const groups = new Set<string>();
  for (const element of root.querySelectorAll<HTMLElement>(focusable)) {
    if ((element as HTMLButtonElement).disabled || element.tabIndex < 0 || !shown(element, root)) continue;
    if (element instanceof HTMLInputElement && element.type === "hidden") continue;
    if (element instanceof HTMLInputElement && element.type === "radio" && element.name) {
      if (groups.has(element.name)) continue;
      const group = [...root.querySelectorAll<HTMLInputElement>("input[type=radio]")].filter((radio) => radio.name === element.name);
      const stop = group.find((radio) => radio.checked) ?? element;
      if (stop !== element && stop.disabled) continue;
      groups.add(element.name);
      stops.push(stop);
      continue;
    }
    stops.push(element);
  }
  return stops;
}

const isField = (element: HTMLElement) =>
  (element instanceof HTMLInputElement && !element.readOnly && !["button", "submit", "reset"].includes(element.type)) ||
  element instanceof HTMLSelectElement || (element instanceof HTMLTextAreaElement && !element.readOnly);

/** Where focus goes when a dialog opens: its first field, else its safest action (`data-autofocus`), else its first stop. */
export function initialFocus(root: HTMLElement): HTMLElement {
  const stops = tabStops(root);
  return stops.find(isField) ?? root.querySelector<HTMLElement>("[data-autofocus]:not(:disabled)") ?? stops[0] ?? root;
}

const typed = ["text", "search", "url", "tel", "email", "password", "number"];

/**
 * Gives the focus to a dialog's control, whether the dialog opens on it or Tab
 * reaches it: a field that takes typing is selected whole, so that what is
 * typed replaces its value, as a page's own Tab does (the dialog takes Tab itself).
 */
export function giveFocus(element: HTMLElement) {
  element.focus();
  if ((element instanceof HTMLInputElement && typed.includes(element.type)) || element instanceof HTMLTextAreaElement) element.select();
}

/**
 * The dialog owns the keyboard while it is open: focus moves into it, Tab and
 * Shift+Tab go round inside it, Escape calls `onEscape` (none while a call
 * must not be interrupted), and focus returns to what opened it.
 */
function useOwnedKeyboard(ref: React.RefObject<HTMLDivElement | null>, onEscape: (() => void) | null) {
  const escape = useRef(onEscape);
  escape.current = onEscape;
  useLayoutEffect(() => {
    const node = ref.current!;
    const opener = openerOf(node);
    openDialogs.push(node);
    if (!node.contains(document.activeElement)) giveFocus(initialFocus(node));
    const onKey = (event: KeyboardEvent) => {
      if (openDialogs[openDialogs.length - 1] !== node || event.defaultPrevented) return;
      if (event.key === "Escape") {
        event.preventDefault();
        escape.current?.();
      } else if (event.key === "Tab") {
        event.preventDefault();
        const stops = tabStops(node);
        if (stops.length === 0) return node.focus();
        const active = document.activeElement;
        let index = stops.findIndex((stop) => stop === active);
        if (index < 0 && active instanceof HTMLInputElement && active.type === "radio")
          index = stops.findIndex((stop) => stop instanceof HTMLInputElement && stop.name === active.name);
        const step = event.shiftKey ? -1 : 1;
        const next = index < 0 ? (event.shiftKey ? stops.length - 1 : 0) : (index + step + stops.length) % stops.length;
        giveFocus(stops[next]);
      }
    };
    // Focus that leaves the dialog some other way (a click on the backdrop, a removed button) comes back.
    const onFocusIn = (event: FocusEvent) => {
      if (openDialogs[openDialogs.length - 1] === node && event.target instanceof Node && !node.contains(event.target)) giveFocus(initialFocus(node));
    };
    // A control that held the focus and went away or was disabled (the dialog changed its content, a call
    // started) would leave it on the body; focus on the box itself, while nothing else could take it, moves
    // on to the first field or safest action as soon as one is there.
    const regain = new MutationObserver(() => {
      if (openDialogs[openDialogs.length - 1] !== node) return;
      const active = document.activeElement;
      if (node.contains(active) && active !== node && !(active as HTMLButtonElement).disabled) return;
      const target = initialFocus(node);
      if (target !== active) giveFocus(target);
    });
    regain.observe(node, { childList: true, subtree: true, attributes: true, attributeFilter: ["disabled"] });
    document.addEventListener("keydown", onKey);
    document.addEventListener("focusin", onFocusIn);
    return () => {
      regain.disconnect();
      document.removeEventListener("keydown", onKey);
      document.removeEventListener("focusin", onFocusIn);
      openDialogs.splice(openDialogs.indexOf(node), 1);
      if (opener) giveFocusBack(opener, node);
    };
  }, [ref]);
}

/** The frame of every dialog of the console: backdrop, modal box and its keyboard. */
export function Modal({ labelledBy, role = "dialog", className, busy, onEscape, children, state }: {
  labelledBy: string;
  role?: "dialog" | "alertdialog";
  className?: string;
  busy?: boolean;
  /** What Escape does; null while the dialog may not be closed. */
  onEscape: (() => void) | null;
  children: ReactNode;
  state?: string;
}) {
  const ref = useRef<HTMLDivElement | null>(null);
  useOwnedKeyboard(ref, onEscape);
  return (
    <div className="dialog-backdrop">
      <div ref={ref} tabIndex={-1} className={`dialog ${className ?? ""}`} role={role} aria-modal="true" aria-labelledby={labelledBy}
        aria-busy={busy} data-state={state}>
        {children}
      </div>
    </div>
  );
}

/** A dialog with a title, a subtitle and a close button; Escape and the button close it unless `locked`. */
export function Dialog({ title, subtitle, locked, onClose, children, className }: {
  title: string;
  subtitle?: string;
  locked: boolean;
  onClose: () => void;
  children: ReactNode;
  className?: string;
}) {
  const { t } = useTexts();
  return (
    <Modal labelledBy="dialog-title" className={`wide ${className ?? ""}`} busy={locked} onEscape={locked ? null : onClose}>
      <header className="dialog-head">
        <div>
          <h2 id="dialog-title">{title}</h2>
          {subtitle && <p className="help">{subtitle}</p>}
        </div>
        <button type="button" className="icon-button" aria-label={t("mc.close")} title={t("mc.close")} disabled={locked} onClick={onClose}>
          <X size={18} aria-hidden />
        </button>
      </header>
      {children}
    </Modal>
  );
}
