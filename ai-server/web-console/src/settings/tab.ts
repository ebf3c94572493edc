// What every settings tab receives from the settings page. The tabs stay
// mounted while the page is shown; `selected` tells a tab whether it is the
// one in view (leaving a tab closes its dialogs and drops its late replies).
import type { ShellContext } from "../frame/Shell";
import type { ServerSettingsModel } from "./server/useServerSettings";

export interface SettingsTabProps {
  context: ShellContext;
  selected: boolean;
  /** The server tab's draft, for tabs that save the settings record themselves. */
  server: ServerSettingsModel;
}
