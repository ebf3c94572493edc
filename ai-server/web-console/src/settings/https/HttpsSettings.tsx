import type { SettingsTabProps } from "../tab";

export function HttpsSettings(_props: SettingsTabProps) {
  return null;
}
