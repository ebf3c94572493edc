// The settings module, loaded when the settings dialog first opens.
import { createRoot, type Root } from 'react-dom/client';
import { SettingsDialog, type SettingsProps } from './SettingsDialog';

export { SettingsDialog as Settings };
export type { SettingsProps, SettingsTab } from './SettingsDialog';

let shown: { host: HTMLElement; root: Root } | null = null;

// The dialog has a root of its own beside the main screen's; one at a time. Keys typed in
// it stay inside, so the main screen's shortcuts do not act behind it.
export function showSettings(props: SettingsProps): void {
  if (shown) return;
  const host = document.createElement('div');
  host.className = 'settings-host';
  host.addEventListener('keydown', (event) => event.stopPropagation());
  document.body.append(host);
  const root = createRoot(host);
  const current = { host, root };
  shown = current;
  const close = () => {
    if (shown !== current) return;
    shown = null;
    // Not inside the dialog's own event handler's render.
    queueMicrotask(() => {
      root.unmount();
      host.remove();
      props.onClose();
    });
  };
  root.render(<SettingsDialog {...props} onClose={close} />);
}
