// The sidebar's small readings of the server's replies.
import type { Texts } from "./texts";

export type QueueBadge = { shown: false } | { shown: true; text: string; label: string };

export function queueCount(value: unknown): number | null {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= 0 ? value : null;
}

export function queueBadge(value: unknown, texts: Texts): QueueBadge {
  const count = queueCount(value);
  if (count === 0) return { shown: false };
  if (count === null) return { shown: true, text: "—", label: texts.t("settings.queueUnknown") };
  return {
    shown: true,
    text: count > 99 ? "99+" : texts.number(count),
    label: texts.t("settings.queueCount", { count: texts.number(count) }),
  };
}

interface SecurityFlags {
  admin_password_enabled?: unknown;
  require_client_keys?: unknown;
}

/** The key of the security warning, or null. A value not explicitly false warns of nothing. */
export function securityWarningKey(security: SecurityFlags | undefined, status: SecurityFlags | undefined): string | null {
  const source = security ?? status;
  if (!source) return null;
  const passwordOff = source.admin_password_enabled === false;
  const keysOff = source.require_client_keys === false;
  if (passwordOff && keysOff) return "securityWarningBoth";
  if (passwordOff) return "securityWarning";
  if (keysOff) return "clientKeysWarning";
  return null;
}

export type BadgeState = "checking" | "connected" | "disconnected" | "authentication";
export const badgeStaleMs = 8_000;

/** The badge before a check starts, and on every one-second tick. */
export function badgeBeforeCheck(state: BadgeState, lastSuccessAt: number | null, now: number): BadgeState {
  return lastSuccessAt === null || now - lastSuccessAt > badgeStaleMs ? "checking" : state;
}

export function badgeOnTick(state: BadgeState, lastSuccessAt: number | null, now: number): BadgeState {
  return state === "connected" && (lastSuccessAt === null || now - lastSuccessAt > badgeStaleMs) ? "checking" : state;
}
