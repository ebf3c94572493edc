import type { SettingsTabProps } from "../tab";
import { useTexts } from "../../frame/texts";
import { AdministratorAccess } from "./AdministratorAccess";
import { KeyList, KeyPolicy } from "./ClientKeys";
import "../settings-forms.css";

export function SecurityTab({ context, selected, server }: SettingsTabProps) {
  const { t } = useTexts();
  return (
    <section className="screen security-settings">
      <h2>{t("settings.tab.security")}</h2>
      <AdministratorAccess context={context} />
      <KeyPolicy context={context} applySavedElsewhere={server.applySavedElsewhere} />
      <KeyList context={context} selected={selected} />
    </section>
  );
}
