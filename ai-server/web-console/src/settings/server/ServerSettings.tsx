import type { SettingsTabProps } from "../tab";

export function ServerSettings(_props: SettingsTabProps) {
  return null;
}
