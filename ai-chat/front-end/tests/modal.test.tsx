// @vitest-environment jsdom
import { useState } from 'react';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { Modal } from '../src/Modal';

beforeAll(() => {
  HTMLDialogElement.prototype.showModal = function showModal(this: HTMLDialogElement) {
    this.setAttribute('open', '');
  };
  HTMLDialogElement.prototype.close = function close(this: HTMLDialogElement) {
    this.removeAttribute('open');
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
