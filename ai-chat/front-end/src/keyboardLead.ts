// Where the keys move the focus by script (a menu's arrows, a dialog's Tab), the chat's web view does
// not apply :focus-visible, so a ring would show in a browser and not in the window. While the keys
// lead, the root carries data-keys and the one focus style applies to :focus too; a pointer's press
// takes the mark away, so that a click shows no ring where a browser would show none.
export function markKeyboardLead(root: HTMLElement = document.documentElement) {
  const modifiers = new Set(['Shift', 'Control', 'Alt', 'Meta', 'AltGraph']);
  document.addEventListener('keydown', (event) => {
    if (!modifiers.has(event.key)) root.dataset.keys = '';
  }, true);
  document.addEventListener('pointerdown', () => delete root.dataset.keys, true);
}
