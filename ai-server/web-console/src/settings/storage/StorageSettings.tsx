import type { SettingsTabProps } from "../tab";

export function StorageSettings(_props: SettingsTabProps) {
  return null;
}
