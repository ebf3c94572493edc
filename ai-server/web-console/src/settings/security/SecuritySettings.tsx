import type { SettingsTabProps } from "../tab";

export function SecuritySettings(_props: SettingsTabProps) {
  return null;
}
