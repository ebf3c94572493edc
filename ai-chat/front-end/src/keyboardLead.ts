// Where the keys move the focus by script (a menu's arrows, a dialog's Tab), the chat's web view
// applies :focus-visible only when the focus before it had it too: after a click on a menu's button,
// the arrows moved a focus nobody saw. While the keys lead, the root carries data-keys and the one
// focus style applies to :focus too; a pointer's press takes the mark away, so that a click shows no
// ring where a browser would show none.
export function markKeyboardLead(root: HTMLElement = document.documentElement) {
  const modifiers = new Set(['Shift', 'Control', 'Alt', 'Meta', 'AltGraph']);
  document.addEventListener('keydown', (event) => {
    if (!modifiers.has(event.key)) root.dataset.keys = '';
  }, true);
  document.addEventListener('pointerdown', () => delete root.dataset.keys, true);
}
