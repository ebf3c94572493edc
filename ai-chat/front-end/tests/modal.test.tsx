// @vitest-environment jsdom
import { useState } from 'react';
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { Modal } from '../src/Modal';

beforeAll(() => {
  HTMLDialogElement.prototype.showModal = function showModal(this: HTMLDialogElement) {
    this.setAttribute('open', '');
  };
  HTMLDialogElement.prototype.close = function close(this: HTMLDialogElement) {
    this.removeAttribute('open');
  };
  // jsdom lays nothing out: every element counts as drawn, as the dialog's controls are.
  Element.prototype.getClientRects = function getClientRects() {
    return [new DOMRect(0, 0, 10, 10)] as unknown as DOMRectList;
  };
});
afterEach(cleanup);

// A dialog opened from a dialog, as the profile editor is from the settings.
function Nested({ closed }: { closed: string[] }) {
  const [outer, setOuter] = useState(true);
  const [inner, setInner] = useState(true);
  if (!outer) return null;
  return (
    <Modal title="Settings" closeLabel="Close" onClose={() => { closed.push('Settings'); setOuter(false); }}>
      <input aria-label="outer field" />
      {inner ? (
        <Modal title="Editor" closeLabel="Close" onClose={() => { closed.push('Editor'); setInner(false); }}>
          <input aria-label="inner field" />
        </Modal>
      ) : null}
    </Modal>
  );
}

describe('a dialog opened from a dialog', () => {
  it.each([
    ['Escape in a field of the top dialog', () => fireEvent.keyDown(screen.getByLabelText('inner field'), { key: 'Escape' })],
    ['the browser\'s cancel of the top dialog', () => fireEvent(screen.getAllByRole('dialog', { hidden: true })[1], new Event('cancel', { cancelable: true }))],
  ])('%s closes it alone; the next closes the one below', (_, escape) => {
    const closed: string[] = [];
    render(<Nested closed={closed} />);
    escape();
    expect(closed).toEqual(['Editor']);
    expect(screen.queryByText('Editor')).toBeNull();
    expect(screen.getByText('Settings')).toBeTruthy();
    fireEvent.keyDown(screen.getByLabelText('outer field'), { key: 'Escape' });
    expect(closed).toEqual(['Editor', 'Settings']);
  });

  it('suppresses the default of Escape, and leaves it alone while an input method composes', () => {
    const closed: string[] = [];
    render(<Nested closed={closed} />);
    const field = screen.getByLabelText('inner field');
    expect(fireEvent.keyDown(field, { key: 'Escape', isComposing: true })).toBe(true);
    expect(closed).toEqual([]);
    expect(fireEvent.keyDown(field, { key: 'Escape' })).toBe(false);
    expect(closed).toEqual(['Editor']);
  });
});

describe('where the keys go when a dialog opens', () => {
  // A dialog whose body comes later, as a profile read from the server or a module loaded on demand.
  function Later({ body }: { body: boolean }) {
    return (
      <Modal title="Editor" closeLabel="Close" onClose={() => undefined} footer={<button type="button" className="primary">Apply</button>}>
        {body ? <select aria-label="Engine"><option>one</option></select> : <p>Loading…</p>}
      </Modal>
    );
  }

  it('a body that fills in later gives its first field the keys, while they are still where the dialog put them', async () => {
    const { rerender } = render(<Later body={false} />);
    expect(document.activeElement?.className).toBe('modal-box');
    rerender(<Later body />);
    await waitFor(() => expect(document.activeElement).toBe(screen.getByLabelText('Engine')));
  });

  it('a body that fills in after the user moved the keys leaves them there', async () => {
    const { rerender } = render(<Later body={false} />);
    const apply = screen.getByRole('button', { name: 'Apply' });
    apply.focus();
    rerender(<Later body />);
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(document.activeElement).toBe(apply);
  });

  it.each([
    ['a text area', <textarea key="t" aria-label="Prompt" defaultValue="OK" />],
    ['a text field', <input key="i" aria-label="Prompt" defaultValue="OK" />],
  ])('%s holding a text is selected whole, so that typing replaces it', (_, field) => {
    render(<Modal title="Test" closeLabel="Close" onClose={() => undefined}>{field}</Modal>);
    const prompt = screen.getByLabelText('Prompt') as HTMLInputElement;
    expect(document.activeElement).toBe(prompt);
    expect([prompt.selectionStart, prompt.selectionEnd]).toEqual([0, 2]);
  });

  it.each([
    ['alone', false],
    ['opened from a dialog, in whose body it lies', true],
  ])('without a field or a plain action, the first control of its own body takes the keys, not its close button: %s', (_, nested) => {
    const licences = (
      <Modal title="Licences" closeLabel="Close" onClose={() => undefined}>
        <details><summary>first entry</summary></details>
      </Modal>
    );
    const outer = (inner: boolean) => (
      <Modal title="Settings" closeLabel="Close" onClose={() => undefined}><input aria-label="field" />{inner ? licences : null}</Modal>
    );
    if (nested) render(outer(false)).rerender(outer(true));
    else render(licences);
    expect(document.activeElement?.textContent).toBe('first entry');
  });
});

// Where the keys go when a dialog closes: back to the control it was opened from; from no control, or
// from a container of the page, to the composer.
describe('where the keys go when a dialog closes', () => {
  function Page({ open, onClose }: { open: boolean; onClose: () => void }) {
    return (
      <>
        <div className="messages" tabIndex={0} aria-label="Messages">answers</div>
        <button type="button">Settings</button>
        <textarea aria-label="Composer" data-keys-home />
        {open ? <Modal title="Settings" closeLabel="Close" onClose={onClose}><input aria-label="Appearance" /></Modal> : null}
      </>
    );
  }
  it.each([
    ['a button', () => screen.getByRole('button', { name: 'Settings' }), 'Settings'],
    ['the composer', () => screen.getByLabelText('Composer'), 'Composer'],
    ['the messages area, a container', () => screen.getByLabelText('Messages'), 'Composer'],
    ['nothing (a click that left the keys on the page)', () => null, 'Composer'],
  ])('opened from %s, Escape gives them to %s', (_, from, to) => {
    const { rerender } = render(<Page open={false} onClose={() => undefined} />);
    const start = from();
    if (start) start.focus();
    else (document.activeElement as HTMLElement | null)?.blur();
    let closed = false;
    rerender(<Page open onClose={() => (closed = true)} />);
    expect(document.activeElement).toBe(screen.getByLabelText('Appearance'));
    fireEvent.keyDown(screen.getByLabelText('Appearance'), { key: 'Escape' });
    expect(closed).toBe(true);
    rerender(<Page open={false} onClose={() => undefined} />);
    const holder = document.activeElement as HTMLElement;
    expect(holder.getAttribute('aria-label') ?? holder.textContent).toBe(to);
  });

  // The window's web view gives a pressed button the keys: the press that opens the dialog is not where
  // the keys were before it, and a key pressed after it makes the button where they are.
  it.each([
    ['the messages area', 'Composer', 'Messages', false],
    ['the composer', 'Composer', 'Composer', false],
    ['the messages area, and Enter on the pressed button', 'Settings', 'Messages', true],
  ])('a press on a button after the keys were on %s: Escape gives them to %s', (_, to, before, enter) => {
    const { rerender } = render(<Page open={false} onClose={() => undefined} />);
    screen.getByLabelText(before).focus();
    const button = screen.getByRole('button', { name: 'Settings' });
    fireEvent.mouseDown(button);
    button.focus();
    if (enter) fireEvent.keyDown(button, { key: 'Enter' });
    rerender(<Page open onClose={() => undefined} />);
    fireEvent.keyDown(screen.getByLabelText('Appearance'), { key: 'Escape' });
    rerender(<Page open={false} onClose={() => undefined} />);
    const holder = document.activeElement as HTMLElement;
    expect(holder.getAttribute('aria-label') ?? holder.textContent).toBe(to);
  });
});

describe('Tab in a dialog', () => {
  // The dialog takes Tab itself: it must select as a page's own Tab does, or typing adds to the value.
  it.each([['Tab', false], ['Shift+Tab', true]])('%s onto a filled field selects its value whole, so that typing replaces it', (_, back) => {
    render(
      <Modal title="Settings" closeLabel="Close" onClose={() => undefined}>
        <input aria-label="first" defaultValue="1024" />
        <button type="button">between</button>
        <textarea aria-label="second" defaultValue="0.1" />
      </Modal>,
    );
    screen.getByRole('button', { name: 'between' }).focus();
    fireEvent.keyDown(document.activeElement!, { key: 'Tab', shiftKey: back });
    const field = document.activeElement as HTMLInputElement;
    expect(field).toBe(screen.getByLabelText(back ? 'first' : 'second'));
    expect([field.selectionStart, field.selectionEnd]).toEqual([0, field.value.length]);
  });

  // A notice given the keys (a refused save) is no stop itself: Tab goes on to its own controls.
  it('goes from a notice that holds the keys to the controls in and after it, and Shift+Tab to those before it', () => {
    render(
      <Modal title="Settings" closeLabel="Close" onClose={() => undefined}>
        <button type="button">before</button>
        <div tabIndex={-1} data-testid="notice">
          <details><summary>Details</summary></details>
          <button type="button">Session only</button>
        </div>
      </Modal>,
    );
    const notice = screen.getByTestId('notice');
    for (const [back, name] of [[false, 'Details'], [true, 'before']] as const) {
      notice.focus();
      fireEvent.keyDown(notice, { key: 'Tab', shiftKey: back });
      expect(document.activeElement?.textContent).toBe(name);
    }
  });
});
