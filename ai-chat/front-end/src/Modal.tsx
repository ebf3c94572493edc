import { useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { X } from 'lucide-react';

export interface ModalProps {
  title: ReactNode;
  closeLabel: string;
  onClose: () => void;
  children: ReactNode;
  footer?: ReactNode;
  wide?: boolean;
  className?: string;
  // The dialog holds edits that a close would lose: a click on its backdrop then does nothing, so
  // that a stray click neither throws them away nor asks about them.
  edited?: boolean;
}

const FOCUSABLE = 'a[href], button, input, select, textarea, summary, [tabindex]:not([tabindex="-1"])';
const FIELDS = 'input:not([type="hidden"]), select, textarea';

// The elements of this dialog that Tab reaches, in order; those of a dialog opened from it are its own.
function tabStops(dialog: HTMLDialogElement, selector = FOCUSABLE): HTMLElement[] {
  return [...dialog.querySelectorAll<HTMLElement>(selector)].filter(
    (element) =>
      element.closest('dialog') === dialog && !(element as HTMLButtonElement).disabled && element.getClientRects().length > 0,
  );
}

// Where the keys go when the dialog opens: a control marked for it, else its first field, else its
// safest action (the first plain button of its foot), else the first control of its body, else the
// dialog itself; never its close button.
function firstFocus(dialog: HTMLDialogElement, box: HTMLElement): HTMLElement {
  const marked = tabStops(dialog, '[data-autofocus]')[0];
  if (marked) return marked;
  // Its own body: a dialog opened from another lies in that one's body.
  const body = box.querySelector(':scope > .modal-body');
  const inBody = (element: HTMLElement) => !!body?.contains(element);
  const field = tabStops(dialog, FIELDS).find(inBody);
  if (field) return field;
  const safe = tabStops(dialog, '.modal-foot button:not(.primary):not(.danger)')[0];
  return safe ?? tabStops(dialog).find(inBody) ?? box;
}

// Gives the keys to an element, whether the dialog opens on it or Tab reaches it: a field holding a
// text or a number is selected whole, so that what is typed at once replaces it, as a page's own Tab
// does (the dialog takes Tab itself).
function giveKeys(target: HTMLElement) {
  target.focus();
  if (isTyped(target)) target.select();
}

// The stop Tab (or Shift+Tab) goes to from `held`, round and round. From what is no stop itself (a
// notice given the keys, the dialog's frame), it is the first stop after it in the page, or the last
// before it.
function nextStop(stops: HTMLElement[], held: Element | null, back: boolean): number {
  const at = stops.indexOf(held as HTMLElement);
  if (at >= 0) return (at + (back ? -1 : 1) + stops.length) % stops.length;
  if (!held) return back ? stops.length - 1 : 0;
  // What follows it in the page includes what lies inside it: a notice's own buttons come first.
  const after = stops.findIndex((stop) => held.compareDocumentPosition(stop) & Node.DOCUMENT_POSITION_FOLLOWING);
  if (!back) return after < 0 ? 0 : after;
  const before = (after < 0 ? stops.length : after) - 1;
  return before < 0 ? stops.length - 1 : before;
}

const TYPED = ['text', 'url', 'search', 'number', ''];

function isTyped(target: EventTarget | null): target is HTMLInputElement | HTMLTextAreaElement {
  return target instanceof HTMLTextAreaElement || (target instanceof HTMLInputElement && TYPED.includes(target.type));
}

// Each open dialog's way back: the element that had the keys when it opened, then, should that
// have gone with the dialog it was in, that dialog's own way back.
const openers = new WeakMap<Element, HTMLElement[]>();

// What a person presses or types in: the keys go back to it.
const CONTROL = 'button, input, select, textarea, a[href], summary, [role^="menuitem"], [role="tab"]';

// Where the keys were when the pointer last pressed, until a key is pressed: this window's web view, as
// chromium, gives a pressed button the keys, and a dialog that press opens counts the keys as where
// they were before it.
let press: { target: Node; held: Element | null } | null = null;
if (typeof document !== 'undefined') {
  document.addEventListener('mousedown', (event) => {
    press = event.target instanceof Node ? { target: event.target, held: document.activeElement } : null;
  }, true);
  document.addEventListener('keydown', () => {
    press = null;
  }, true);
}

// What a press activates, rather than choosing where to type.
const PRESSED = 'button, summary, a[href], [role^="menuitem"], [role="tab"]';

// What had the keys before the dialog opened: not a control that the press opening it gave them to.
function keysBefore(): Element | null {
  const active = document.activeElement;
  if (!press || !(active instanceof HTMLElement) || active === press.held) return active;
  return active.matches(PRESSED) && active.contains(press.target) ? press.held : active;
}

// The way back, ending at the page's home for the keys (the composer, [data-keys-home]): the keys go
// there when the dialog was opened from no control (a web view whose clicks leave the keys where they
// were, or on the page itself) or from a container of the page (the messages area), and when all
// before it went away.
function openerChain(): HTMLElement[] {
  const active = keysBefore();
  const home = [...document.querySelectorAll<HTMLElement>('[data-keys-home]')].filter((element) => !element.closest('dialog'));
  if (!(active instanceof HTMLElement) || active === document.body) return home;
  const inDialog = active.closest('dialog');
  if (!inDialog && !active.matches(CONTROL)) return [...home, active];
  return [active, ...(openers.get(inDialog ?? active) ?? []), ...home];
}

export function Modal({ title, closeLabel, onClose, children, footer, wide, className, edited }: ModalProps) {
  const dialog = useRef<HTMLDialogElement>(null);
  const box = useRef<HTMLDivElement>(null);
  // Read while the dialog is first rendered, before its own effects move the focus.
  const [chain] = useState(openerChain);

  useLayoutEffect(() => {
    const element = dialog.current;
    const frame = box.current;
    if (!element || !frame) return;
    openers.set(element, chain);
    if (!element.open) element.showModal();
    // What the dialog gave the keys to, while they stay there: a body that fills in later (a profile
    // read, a module loaded) may bring the field or control they belong on.
    let given: HTMLElement | null = firstFocus(element, frame);
    giveKeys(given);
    const moved = (event: FocusEvent) => {
      if (event.target !== given) given = null;
    };
    const filled = new MutationObserver(() => {
      if (!given || document.activeElement !== given) return;
      const better = firstFocus(element, frame);
      if (better === given) return;
      given = better;
      giveKeys(better);
    });
    element.addEventListener('focusin', moved);
    filled.observe(frame, { childList: true, subtree: true });
    return () => {
      filled.disconnect();
      element.removeEventListener('focusin', moved);
      const held = document.activeElement;
      const hadKeys = !held || held === document.body || element.contains(held);
      // Dialogs opened from this one go with it, and close first: while one stays open, all beneath
      // it is inert, and its opener could not take the keys back.
      for (const inner of [...element.querySelectorAll('dialog[open]')].reverse()) (inner as HTMLDialogElement).close();
      element.close();
      // The keys go back to what opened the dialog, unless another dialog took them meanwhile: a
      // dialog closed under one that gave them back already leaves them there, where the browser
      // would return them to what it had before, which may be leaving with it.
      if (hadKeys) chain.find((opener) => opener.isConnected && !(opener as HTMLButtonElement).disabled)?.focus();
      else if (held instanceof HTMLElement && document.activeElement !== held) held.focus();
    };
  }, [chain]);

  // Tab and Shift+Tab go round the dialog's own controls and never leave it.
  const keepTab = (event: KeyboardEvent<HTMLDialogElement>) => {
    const element = dialog.current;
    if (!element) return;
    event.stopPropagation();
    const stops = tabStops(element);
    if (!stops.length) {
      event.preventDefault();
      return;
    }
    event.preventDefault();
    giveKeys(stops[nextStop(stops, document.activeElement, event.shiftKey)]);
  };

  const classes = ['modal', ...(wide ? ['wide'] : []), ...(className ? [className] : [])].join(' ');
  return (
    <dialog
      ref={dialog}
      className={classes}
      // Escape closes the top dialog alone: the key goes no further (React would pass it on to the
      // dialogs around this one), and its default is suppressed, so that the browser's own close,
      // which it need not let the page refuse, never comes.
      onKeyDown={(event) => {
        if (event.key === 'Tab') {
          keepTab(event);
          return;
        }
        if (event.key !== 'Escape' || event.nativeEvent.isComposing) return;
        event.preventDefault();
        event.stopPropagation();
        onClose();
      }}
      // Any other request to close (Escape with the focus outside the dialog) reaches the dialog
      // as a cancel, which React passes on too: each dialog acts on its own.
      onCancel={(event) => {
        if (event.target !== dialog.current) return;
        event.preventDefault();
        onClose();
      }}
      onMouseDown={(event) => {
        if (event.target === dialog.current && !edited) onClose();
      }}
    >
      <div className="modal-box" ref={box} tabIndex={-1}>
        <header className="modal-head">
          <h2>{title}</h2>
          <button type="button" className="icon-button" aria-label={closeLabel} data-tip={closeLabel} onClick={onClose}>
            <X size={16} aria-hidden />
          </button>
        </header>
        <div className="modal-body">{children}</div>
        {footer ? <footer className="modal-foot">{footer}</footer> : null}
      </div>
    </dialog>
  );
}
