import { useRef, type ComponentType, type KeyboardEvent } from "react";
import { settingsTabAfterKey, settingsTabs, type SettingsTab } from "../frame/address";
import { securityWarningKey } from "../frame/indicators";
import type { ShellContext } from "../frame/Shell";
import { useTexts } from "../frame/texts";
import { GeneralSettings } from "./general/GeneralSettings";
import { ServerSettings } from "./server/ServerSettings";
import { HttpsSettings } from "./https/HttpsSettings";
import { StorageTab as StorageSettings } from "./storage/StorageTab";
import { SecurityTab as SecuritySettings } from "./security/SecurityTab";
import { useNetworkReview } from "./review/useNetworkReview";
import { useServerSettings } from "./server/useServerSettings";
import type { SettingsTabProps } from "./tab";
import "./settings.css";

const tabComponents: Record<SettingsTab, ComponentType<SettingsTabProps>> = {
  general: GeneralSettings,
  server: ServerSettings,
  https: HttpsSettings,
  storage: StorageSettings,
  security: SecuritySettings,
};

export function SettingsPage({ context }: { context: ShellContext }) {
  const { t } = useTexts();
  const { view, show, data } = context;
  const review = useNetworkReview();
  const server = useServerSettings(context, review.review);
  const tabButtons = useRef(new Map<SettingsTab, HTMLButtonElement>());
  const warning = securityWarningKey(data.security, data.status);

  const select = (tab: SettingsTab) => show({ ...view, settingsTab: tab });
  const onKey = (event: KeyboardEvent) => {
    const next = settingsTabAfterKey(view.settingsTab, event.key);
    if (!next) return;
    event.preventDefault();
    select(next);
    tabButtons.current.get(next)?.focus();
  };

  return (
    <section className="screen settings">
      <div role="tablist" className="tabs" aria-label={t("settings")} onKeyDown={onKey}>
        {settingsTabs.map((tab) => {
          const selected = view.settingsTab === tab;
          return (
            <button key={tab} type="button" role="tab" id={`settings-tab-${tab}`} aria-controls={`settings-panel-${tab}`}
              aria-selected={selected} tabIndex={selected ? 0 : -1} className={`tab${selected ? " selected" : ""}`}
              ref={(element) => { if (element) tabButtons.current.set(tab, element); else tabButtons.current.delete(tab); }}
              onClick={() => select(tab)}>
              {t("settings.tab." + tab)}
              {tab === "security" && warning && <span className="tab-warning" title={t(warning)} aria-label={t(warning)}>!</span>}
            </button>
          );
        })}
      </div>
      {settingsTabs.map((tab) => {
        const Tab = tabComponents[tab];
        const selected = view.settingsTab === tab;
        return (
          <div key={tab} role="tabpanel" id={`settings-panel-${tab}`} aria-labelledby={`settings-tab-${tab}`} hidden={!selected}>
            <Tab context={context} selected={selected} server={server} />
          </div>
        );
      })}
      {review.dialog}
    </section>
  );
}
