// The network review's rules: expiry, acknowledgement, the ports a plan opens
// and the command that applies it by hand.
import type { Texts } from "../../frame/texts";

export type CheckState = "verified_local" | "blocked" | "warning" | "unknown";

export interface Check {
  code: string;
  state: CheckState | string;
  details?: Record<string, unknown> | null;
}

export interface Diagnosis {
  checked_at: number;
  expires_at: number;
  configuration_id: string;
  blocking: boolean;
  checks: Check[];
  platform?: string;
  installed_service?: boolean;
  reconnect_urls?: { url: string; scope: string }[];
}

export interface FirewallPlan {
  id: string;
  program: string;
  target: { http_port?: number | null; http_required?: boolean; https_port?: number | null; network?: boolean };
}

export const firewallProfiles = ["Domain", "Private", "Public"] as const;
export type FirewallProfile = (typeof firewallProfiles)[number];

export const diagnosticTimeoutMs = 25_000;

/** How long a diagnosis stays valid after it arrived: its own validity, never negative. */
export function expiryDelayMs(diagnosis: Pick<Diagnosis, "checked_at" | "expires_at">): number {
  const seconds = Number(diagnosis.expires_at) - Number(diagnosis.checked_at);
  return Number.isFinite(seconds) && seconds > 0 ? seconds * 1000 : 0;
}

export function needsAcknowledgement(diagnosis: Diagnosis | null): boolean {
  return !!diagnosis?.checks?.some((check) => check.state === "unknown" || check.state === "warning");
}

export function canContinue(state: { running: boolean; diagnosis: Diagnosis | null; expired: boolean; acknowledged: boolean }): boolean {
  const { running, diagnosis, expired, acknowledged } = state;
  return !running && !!diagnosis && diagnosis.blocking !== true && !expired && (acknowledged || !needsAcknowledgement(diagnosis));
}

const checkLabels: Record<string, string | ((texts: Texts) => string)> = {
  configuration: (texts) => texts.t("net.configuration"),
  https_port: (texts) => texts.t("net.httpsPort"),
  dns: "DNS (A/AAAA)",
  acme_outbound: "ACME HTTPS",
  http_listener: (texts) => texts.t("net.listener"),
  firewall: (texts) => texts.t("net.firewall"),
  internet: (texts) => texts.t("net.internet"),
  tls_files: (texts) => texts.t("net.tlsFiles"),
};

// The configuration's member a certificate file check names, by its form label.
const tlsFileLabels: Record<string, string> = { certificate_file: "tlsCertificateFile", chain_file: "tlsChainFile", key_file: "tlsKeyFile" };

export function checkLabel(code: string, texts: Texts): string {
  const label = checkLabels[code];
  if (label === undefined) return code;
  return typeof label === "string" ? label : label(texts);
}

function isPort(value: unknown): value is number {
  return typeof value === "number" && Number.isInteger(value) && value > 0;
}

/** The extra lines a check's details call for. */
export function checkNotes(check: Check, texts: Texts): string[] {
  const details = check.details ?? {};
  const notes: string[] = [];
  if (details.reason === "HTTP01_REQUIRES_NETWORK") notes.push(texts.t("net.http01"));
  if (details.reason === "HTTPS_PORT_UNAVAILABLE") notes.push(texts.t("net.portUsed"));
  if (check.code === "https_port" && details.port !== undefined && details.port !== null) notes.push("HTTPS · " + String(details.port));
  if (check.code === "tls_files" && typeof details.file === "string" && Object.hasOwn(tlsFileLabels, details.file)) {
    notes.push(`${texts.t(tlsFileLabels[details.file])}: ${typeof details.path === "string" ? details.path : "—"}`);
    notes.push(texts.t(details.reason === "TLS_FILE_TOO_LARGE" ? "net.tlsFileTooLarge" : "net.tlsFileUnreadable"));
  }
  if (check.code === "internet") {
    if (isPort(details.public_http_port)) notes.push(`HTTP-01: ${details.public_http_port} → ${details.server_http_port ?? "—"}`);
    if (isPort(details.public_https_port)) notes.push(`HTTPS: ${details.public_https_port} → ${details.server_https_port ?? "—"}`);
  }
  return notes;
}

export function portsToOpen(plan: FirewallPlan): number[] {
  const { http_port, http_required, https_port, network } = plan.target ?? {};
  const ports: number[] = [];
  if (network === true && http_required === true && isPort(http_port)) ports.push(http_port);
  if (network === true && isPort(https_port)) ports.push(https_port);
  return ports;
}

export function powershellQuote(text: string): string {
  return "'" + text.replaceAll("'", "''") + "'";
}

export function posixQuote(text: string): string {
  return "'" + text.replaceAll("'", "'\\''") + "'";
}

/**
 * Why a plan comes without a command: only the installed service's own program
 * applies a plan, so a server started by hand has none, unless nothing opens.
 */
export function noCommandKey(plan: FirewallPlan): string {
  return portsToOpen(plan).length === 0 ? "net.noCommandPorts" : "net.noCommandService";
}

/** A check that did not run: the server's code, or the transport's message when no answer came. */
export interface ReviewFailure {
  code: string;
  answered: boolean;
}

/** What kept a check from running, as its failure tells. */
export function reviewFailureKey({ code, answered }: ReviewFailure): string {
  if (!answered || code === "NETWORK_ERROR") return "net.failedNoAnswer";
  if (code === "TLS_FILE_UNAVAILABLE") return "tlsFileUnavailable";
  if (code === "TLS_FILE_TOO_LARGE") return "tlsFileTooLarge";
  if (code === "INVALID_SETTINGS" || code === "INVALID_REQUEST") return "net.failedSettings";
  if (code === "NETWORK_CHECK_BUSY") return "net.failedBusy";
  if (/^(INVALID_|HTTP01_|REVERSE_PROXY_)/.test(code) || code.includes("TLS") || code.includes("CERTIFICATE")) return "net.failedHttps";
  return "net.failed";
}

/** The command that applies a plan by hand, or null when there is none for this server. */
export function planCommand(diagnosis: Diagnosis, plan: FirewallPlan, profiles: readonly FirewallProfile[]): string | null {
  const windows = diagnosis.platform === "windows";
  const ports = portsToOpen(plan);
  if (diagnosis.installed_service === true && windows)
    return `& ${powershellQuote(plan.program)} --apply-network-plan ${powershellQuote(plan.id)}`;
  if (diagnosis.installed_service === true) return `sudo -- ${posixQuote(plan.program)} --apply-network-plan ${posixQuote(plan.id)}`;
  if (windows && ports.length > 0)
    return (
      "New-NetFirewallRule -Name " + powershellQuote("TavrinAIServer-Manual-" + plan.id) +
      " -DisplayName 'Tavrin AI Server TCP' -Direction Inbound -Action Allow -Protocol TCP -Program " +
      powershellQuote(plan.program) + " -LocalPort " + ports.join(",") + " -Profile " + profiles.join(",") + " -RemoteAddress Any"
    );
  const firewall = diagnosis.checks?.find((check) => check.code === "firewall");
  if (firewall?.details?.manager === "ufw" && ports.length > 0)
    return ports.map((port) => `sudo ufw allow ${port}/tcp comment 'TavrinAIServer-manual'`).join("\n");
  return null;
}
