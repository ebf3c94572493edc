import type { KeyboardEvent } from 'react';

// The keys of a menu that `opener` opened, for a handler around both: the arrows, and Tab and
// Shift+Tab too, move between its enabled entries round and round, so that the keys stay in the
// menu while it is open; from the opener, Down and Tab go to the first entry, Up and Shift+Tab to the
// last. Escape gives the keys back to the opener before the menu closes. Keys elsewhere (the text
// area beside a composer menu) are left alone.
export function menuKeys(event: KeyboardEvent<HTMLElement>, menu: HTMLElement | null, opener: HTMLElement | null) {
  const held = document.activeElement;
  const inside = !!menu && menu.contains(held);
  if (!menu || (!inside && held !== opener)) return;
  if (event.key === 'Escape') {
    if (inside) opener?.focus();
    return;
  }
  const tab = event.key === 'Tab';
  if (!tab && event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
  const entries = Array.from(menu.querySelectorAll<HTMLButtonElement>('button:not(:disabled)'));
  if (!entries.length) return;
  event.preventDefault();
  const down = tab ? !event.shiftKey : event.key === 'ArrowDown';
  const at = entries.indexOf(held as HTMLButtonElement);
  const next = at < 0 ? (down ? 0 : entries.length - 1) : (at + (down ? 1 : -1) + entries.length) % entries.length;
  entries[next].focus();
}
