import type { KeyboardEvent } from 'react';

// The arrow keys move between a menu's enabled entries, round and round; from outside them (the
// button that opened the menu), Down goes to the first entry and Up to the last.
export function moveInMenu(event: KeyboardEvent<HTMLElement>, menu: HTMLElement | null) {
  if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
  const entries = Array.from(menu?.querySelectorAll<HTMLButtonElement>('button:not(:disabled)') ?? []);
  if (!entries.length) return;
  event.preventDefault();
  const at = entries.indexOf(document.activeElement as HTMLButtonElement);
  const down = event.key === 'ArrowDown';
  const next = at < 0 ? (down ? 0 : entries.length - 1) : (at + (down ? 1 : -1) + entries.length) % entries.length;
  entries[next].focus();
}
