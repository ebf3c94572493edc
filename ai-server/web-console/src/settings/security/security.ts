// The security tab's rules: the administrator access draft and its checks,
// the key list's filters and order, the scope choice and key creation.
import { ApiFailure, failureText } from "../../frame/api";

export interface SecurityRecord {
  revision?: number;
  admin_password_enabled?: boolean;
  administrator_authenticated?: boolean;
  admin_username?: string | null;
  require_client_keys?: boolean;
}

export interface AdminDraft {
  enabled: boolean;
  username: string;
  password: string;
  confirmation: string;
}

export function adminDraftOf(record: SecurityRecord | undefined): AdminDraft {
  return { enabled: record?.admin_password_enabled === true, username: record?.admin_username ?? "", password: "", confirmation: "" };
}

export function adminDraftDirty(draft: AdminDraft, record: SecurityRecord | undefined): boolean {
  const enabled = record?.admin_password_enabled === true;
  if (draft.enabled !== enabled) return true;
  return draft.enabled && (draft.username !== (record?.admin_username ?? "") || draft.password !== "" || draft.confirmation !== "");
}

const codePoints = (text: string) => [...text].length;

/** The first local rule the draft breaks, as a text key; null when it may be sent. */
export function adminDraftProblem(draft: AdminDraft, record: SecurityRecord | undefined): string | null {
  if (!draft.enabled) return null;
  const username = draft.username.trim();
  if (username === "" || codePoints(username) > 254) return "auth.usernameRequired";
  const turningOn = record?.admin_password_enabled !== true;
  if ((turningOn || draft.password !== "" || draft.confirmation !== "") && codePoints(draft.password) < 8) return "auth.passwordMinimum";
  if (draft.password !== draft.confirmation) return "auth.passwordMismatch";
  return null;
}

/** `keep`: the ids of the keys made while access was open that the change keeps. */
export function adminPasswordBody(draft: AdminDraft, record: SecurityRecord | undefined, keep: readonly string[] = []): Record<string, unknown> {
  const body: Record<string, unknown> = { revision: record?.revision, enabled: draft.enabled };
  if (draft.enabled) {
    body.username = draft.username.trim();
    if (draft.password !== "") body.password = draft.password;
    if (keep.length > 0) body.keep_clients = [...keep];
  }
  return body;
}

export const scopes = ["inference", "read", "download", "configure", "admin"] as const;
export type Scope = (typeof scopes)[number];

export interface ClientKey {
  id: string;
  name?: string;
  scopes?: string[];
  created_at?: number;
  revoked?: boolean;
  /** True when made while no administrator password was set; null for a key of an earlier release. */
  made_while_open?: boolean | null;
}

/**
 * The keys that setting a password after none revokes unless kept: in
 * force, able to manage the server, made while access was open (or by an
 * earlier release, which did not record it). The server settles them by
 * the same rule.
 */
export function openWindowKeys(keys: readonly ClientKey[] | undefined): ClientKey[] {
  return keysOfFilter(keys, "active").filter(
    (key) => key.made_while_open !== false && (key.scopes ?? []).some((scope) => scope !== "inference"),
  );
}

export type KeyFilter = "active" | "revoked" | "all";
export const keyFilters: KeyFilter[] = ["active", "revoked", "all"];

export function keysOfFilter(keys: readonly ClientKey[] | undefined, filter: KeyFilter): ClientKey[] {
  const chosen = (keys ?? []).filter((key) => filter === "all" || (filter === "revoked") === (key.revoked === true));
  return chosen.sort((a, b) => {
    const byTime = (b.created_at ?? 0) - (a.created_at ?? 0);
    if (byTime !== 0) return byTime;
    return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
  });
}

/** Scopes in their fixed order. */
export function orderedScopes(chosen: Iterable<string>): string[] {
  const set = new Set(chosen);
  return scopes.filter((scope) => set.has(scope));
}

export interface ScopeChoice {
  chosen: Scope[];
  /** The choice before admin was ticked, restored when it is unticked. */
  remembered: Scope[] | null;
}

export const initialScopeChoice: ScopeChoice = { chosen: ["inference"], remembered: null };

export function toggleScope(choice: ScopeChoice, scope: Scope): ScopeChoice {
  const admin = choice.chosen.includes("admin");
  if (scope === "admin")
    return admin ? { chosen: choice.remembered ?? [], remembered: null } : { chosen: ["admin"], remembered: choice.chosen };
  if (admin) return choice;
  const next = choice.chosen.includes(scope) ? choice.chosen.filter((s) => s !== scope) : [...choice.chosen, scope];
  return { chosen: orderedScopes(next) as Scope[], remembered: null };
}

/** What the check boxes show: admin implies the other four. */
export function shownScopes(choice: ScopeChoice): Scope[] {
  return choice.chosen.includes("admin") ? [...scopes] : choice.chosen;
}

export const createTimeoutMs = 15000;
export const keyResponseLost = "CLIENT_KEY_RESPONSE_LOST";

export type CreationOutcome =
  | { kind: "created"; id: string; key: string }
  | { kind: "refused"; code: string }
  | { kind: "uncertain"; code: string };

type Request = (path: string, method: string, body: unknown, signal: AbortSignal) => Promise<unknown>;

/**
 * One creation call. A 4xx refusal left nothing behind; any other end may
 * have made a key whose secret nobody saw, so it is never sent again.
 * A call aborted by leaving the tab counts as uncertain too.
 */
export async function createClientKey(request: Request, name: string, chosen: readonly Scope[], leave: AbortSignal): Promise<CreationOutcome> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), createTimeoutMs);
  const onLeave = () => controller.abort();
  leave.addEventListener("abort", onLeave);
  try {
    const reply = (await request("/clients", "POST", { name: name.trim(), scopes: orderedScopes(chosen) }, controller.signal)) as {
      id?: unknown;
      key?: unknown;
    };
    if (typeof reply?.key !== "string" || reply.key === "") return { kind: "uncertain", code: keyResponseLost };
    return { kind: "created", id: typeof reply.id === "string" ? reply.id : "", key: reply.key };
  } catch (failure) {
    if (failure instanceof ApiFailure && failure.status >= 400 && failure.status < 500) return { kind: "refused", code: failure.code };
    return { kind: "uncertain", code: failureText(failure) };
  } finally {
    clearTimeout(timer);
    leave.removeEventListener("abort", onLeave);
  }
}
