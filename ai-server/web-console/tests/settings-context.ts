// A shell context for rendering a settings tab alone: the settings page's
// view, the given data, and inert shell services unless a test names its own.
import { initialView } from "../src/frame/address";
import type { ShellContext } from "../src/frame/Shell";

export function settingsContext(data: ShellContext["data"], services: Partial<ShellContext> = {}): ShellContext {
  return {
    view: { ...initialView, page: "settings", settingsTab: "server" }, data, busy: false, show: () => {}, runAction: async () => {},
    reportError: () => {}, access: { requestLogin: () => {}, refreshAccess: () => {} }, logout: () => {}, refresh: async () => {},
    notify: () => {}, replaceData: () => {}, refreshInBackground: () => {}, catalogService: "present", openSecurity: () => {},
    catalogLoading: false, catalogError: null, refreshCatalog: async () => {}, ...services,
  };
}
