import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { Eye, EyeOff } from "lucide-react";
import { consoleApiRequest, failureText } from "../../frame/api";
import { useDraftGuard } from "../../frame/DraftGuard";
import type { ShellContext } from "../../frame/Shell";
import { Modal } from "../../frame/Dialog";
import { useTexts } from "../../frame/texts";
import { dateText, dateTimeText } from "../../frame/dates";
import {
  createClientKey, initialScopeChoice, keyFilters, keysOfFilter, orderedScopes, scopes, shownScopes, toggleScope,
  type ClientKey, type KeyFilter, type ScopeChoice,
} from "./security";

type Settings = Record<string, unknown>;

// A creation whose answer was lost stays reported after the tab is left and
// opened again, so the mark lives outside the component.
let uncertainMark = false;
const markListeners = new Set<() => void>();
function setUncertainMark(value: boolean) {
  uncertainMark = value;
  for (const listener of markListeners) listener();
}
function useUncertainMark(): boolean {
  return useSyncExternalStore(
    (listener) => {
      markListeners.add(listener);
      return () => markListeners.delete(listener);
    },
    () => uncertainMark,
  );
}

const refreshQuietly = (context: ShellContext) => context.refresh(false).catch(context.reportError);

function ScopeTags({ chosen }: { chosen: readonly string[] | undefined }) {
  const { t } = useTexts();
  return (
    <span className="scope-tags">
      {orderedScopes(chosen ?? []).map((scope) => (
        <span key={scope} className="scope-tag">{t("ck.tag." + scope)}</span>
      ))}
    </span>
  );
}

export function KeyPolicy({ context, applySavedElsewhere }: { context: ShellContext; applySavedElsewhere: (settings: Settings) => void }) {
  const { t } = useTexts();
  const guard = useDraftGuard();
  const saved = context.data.settings?.require_client_keys === true;
  const [draft, setDraft] = useState<boolean | null>(null);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const savingRef = useRef(false);
  const draftRef = useRef(draft);
  draftRef.current = draft;
  const shown = draft ?? saved;
  const dirty = draft !== null && draft !== saved;

  const discard = () => {
    setDraft(null);
    setError(null);
  };
  const save = async (): Promise<boolean> => {
    if (savingRef.current) return false;
    savingRef.current = true;
    setSaving(true);
    setError(null);
    try {
      const record = await consoleApiRequest<Settings>("/settings");
      const answer = await consoleApiRequest<{ settings: Settings }>("/settings", "PUT", {
        ...record,
        require_client_keys: draftRef.current ?? saved,
      });
      applySavedElsewhere(answer.settings);
      setDraft(null);
      return true;
    } catch (failure) {
      setError(failureText(failure));
      return false;
    } finally {
      savingRef.current = false;
      setSaving(false);
    }
  };
  useEffect(() => {
    guard.register("clients", { dirty, discard, save });
  });
  useEffect(() => () => guard.clear("clients"), [guard]);

  return (
    <form className="card settings-form" onSubmit={(event) => { event.preventDefault(); if (dirty) void save(); }}>
      <h3>
        {t("ck.applicationsAccess")} <span className="scope-tag">{t(saved ? "ck.required" : "ck.optional")}</span>
      </h3>
      <p className="help">{t("keysHelp")}</p>
      <label className="check-row">
        <input type="checkbox" checked={shown} onChange={(event) => { setDraft(event.target.checked); setError(null); }} />
        <span>
          {t("requireKeys")}
          <span className="help"> {t("ck.policyHelp")}</span>
        </span>
      </label>
      {!saved && <p className="warning">{"⚠ " + t("clientKeysOpenHelp")}</p>}
      {dirty && <p className="note">{t("ck.unsaved")}</p>}
      {error && <p className="error-line" role="alert"><code>{error}</code></p>}
      <div className="form-actions">
        <button type="button" className="button" disabled={!dirty || saving} onClick={discard}>
          {t("cancel")}
        </button>
        <button type="submit" className="button primary" disabled={!dirty || saving}>
          {t(saving ? "saving" : "save")}
        </button>
      </div>
    </form>
  );
}

function keyDate(seconds: number | undefined, language: string, withTime: boolean): string {
  return (withTime ? dateTimeText : dateText)(seconds, language) ?? "—";
}

export function KeyList({ context, selected }: { context: ShellContext; selected: boolean }) {
  const { t, language, number } = useTexts();
  const keys = (context.data.clients?.data ?? []) as ClientKey[];
  const [filter, setFilter] = useState<KeyFilter>("active");
  const [details, setDetails] = useState<ClientKey | null>(null);
  const [revoking, setRevoking] = useState<ClientKey | null>(null);
  const [revokeError, setRevokeError] = useState<string | null>(null);
  const [revokeRunning, setRevokeRunning] = useState(false);
  const [creating, setCreating] = useState(false);
  const uncertain = useUncertainMark();

  // Leaving the tab closes its dialogs (a running creation is aborted by its own dialog).
  useEffect(() => {
    if (selected) return;
    setDetails(null);
    setRevoking(null);
    setCreating(false);
  }, [selected]);

  const shownKeys = keysOfFilter(keys, filter);
  const revoke = async (key: ClientKey) => {
    setRevokeRunning(true);
    setRevokeError(null);
    try {
      await consoleApiRequest(`/clients/${encodeURIComponent(key.id)}`, "DELETE");
      setRevoking(null);
      void refreshQuietly(context);
    } catch (failure) {
      setRevokeError(failureText(failure));
    } finally {
      setRevokeRunning(false);
    }
  };

  return (
    <div className="card">
      <h3>{t("ck.createdKeys")}</h3>
      <p className="help">{t("ck.listHelp")}</p>
      {uncertain && (
        <div className="warning" role="alert">
          <p><strong>{t("ck.creationUncertain")}</strong></p>
          <p>{t("ck.creationUncertainHelp")}</p>
          <button type="button" className="button" onClick={() => { setUncertainMark(false); void refreshQuietly(context); }}>
            {t("refresh")}
          </button>
        </div>
      )}
      <div className="form-actions">
        <button type="button" className="button primary" onClick={() => setCreating(true)}>
          {t("ck.createKey")}
        </button>
      </div>
      <div role="group" className="tabs" aria-label={t("ck.filter")}>
        {keyFilters.map((name) => (
          <button key={name} type="button" aria-pressed={filter === name} className={`tab${filter === name ? " selected" : ""}`}
            onClick={() => setFilter(name)}>
            {t("ck." + name)} <span className="count">{number(keysOfFilter(keys, name).length)}</span>
          </button>
        ))}
      </div>
      {shownKeys.length === 0 ? (
        <p className="empty">{t("ck.empty")}</p>
      ) : (
        <table className="key-table">
          <thead>
            <tr>
              <th>{t("queue.application")}</th>
              <th>{t("ck.permissions")}</th>
              <th>{t("ck.createdAt")}</th>
              <th>{t("status")}</th>
              <th>{t("ck.actions")}</th>
            </tr>
          </thead>
          <tbody>
            {shownKeys.map((key) => (
              <tr key={key.id} data-key-id={key.id}>
                <td data-label={t("queue.application")}>
                  {key.name ?? "—"}
                  {key.made_while_open === true && <> <span className="scope-tag">{t("ck.madeWhileOpen")}</span></>}
                </td>
                <td data-label={t("ck.permissions")}><ScopeTags chosen={key.scopes} /></td>
                <td data-label={t("ck.createdAt")}>{keyDate(key.created_at, language, false)}</td>
                <td data-label={t("status")}>{t(key.revoked ? "ck.state.revoked" : "ck.state.active")}</td>
                <td data-label={t("ck.actions")}>
                  <span className="form-actions">
                    <button type="button" className="button" onClick={() => setDetails(key)}>{t("ck.details")}</button>
                    {!key.revoked && (
                      <button type="button" className="button danger" onClick={() => { setRevokeError(null); setRevoking(key); }}>
                        {t("revoke")}
                      </button>
                    )}
                  </span>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {details && (
        <Modal labelledBy="key-details-title" onEscape={() => setDetails(null)}>
          <h2 id="key-details-title">{details.name ?? "—"}</h2>
          <p className="help">{t("ck.metadataOnly")}</p>
          <dl className="facts">
            <dt>{t("ck.createdAt")}</dt><dd>{keyDate(details.created_at, language, true)}</dd>
            <dt>{t("ck.permissions")}</dt><dd><ScopeTags chosen={details.scopes} /></dd>
            <dt>{t("status")}</dt>
            <dd>
              {t(details.revoked ? "ck.state.revoked" : "ck.state.active")}
              {details.made_while_open === true && " · " + t("ck.madeWhileOpen")}
            </dd>
            <dt>{t("ck.identifier")}</dt><dd><code>{details.id}</code></dd>
          </dl>
          <div className="dialog-actions">
            <button type="button" className="button" data-autofocus onClick={() => setDetails(null)}>{t("mc.close")}</button>
          </div>
        </Modal>
      )}
      {revoking && (
        <Modal role="alertdialog" labelledBy="key-revoke-title" busy={revokeRunning} onEscape={revokeRunning ? null : () => setRevoking(null)}>
          <h2 id="key-revoke-title">{t("revoke")}</h2>
          <p>{(revoking.name ?? revoking.id) + " — " + t("ck.revokeHelp")}</p>
          {revokeError && <p className="error-line" role="alert"><code>{revokeError}</code></p>}
          <div className="dialog-actions">
            <button type="button" className="button" data-autofocus disabled={revokeRunning} onClick={() => setRevoking(null)}>
              {t("cancel")}
            </button>
            <button type="button" className="button danger" disabled={revokeRunning} onClick={() => void revoke(revoking)}>
              {t("revoke")}
            </button>
          </div>
        </Modal>
      )}
      {creating && <CreateKeyDialog context={context} onClose={() => setCreating(false)} />}
    </div>
  );
}

interface Created {
  name: string;
  scopes: string[];
  key: string;
}

function CreateKeyDialog({ context, onClose }: { context: ShellContext; onClose: () => void }) {
  const { t, counted } = useTexts();
  const [name, setName] = useState("");
  const [choice, setChoice] = useState<ScopeChoice>(initialScopeChoice);
  const [running, setRunning] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [created, setCreated] = useState<Created | null>(null);
  const [revealed, setRevealed] = useState(false);
  const [copied, setCopied] = useState(false);
  const runningRef = useRef(false);
  const leave = useRef(new AbortController());
  const keyField = useRef<HTMLInputElement | null>(null);

  // Closing the dialog (leaving the tab or the page) cuts a running creation off.
  useEffect(() => {
    const controller = leave.current;
    return () => controller.abort();
  }, []);

  const chosen = shownScopes(choice);
  const submit = async () => {
    if (runningRef.current || !name.trim() || choice.chosen.length === 0) return;
    runningRef.current = true;
    setRunning(true);
    setError(null);
    const sentScopes = orderedScopes(choice.chosen);
    const outcome = await createClientKey(
      (path, method, body, signal) => consoleApiRequest(path, method, body, signal), name, choice.chosen, leave.current.signal,
    );
    runningRef.current = false;
    if (outcome.kind === "refused") {
      if (!leave.current.signal.aborted) {
        setRunning(false);
        setError(outcome.code);
      }
      return;
    }
    if (outcome.kind === "uncertain") {
      setUncertainMark(true);
      void refreshQuietly(context);
      if (!leave.current.signal.aborted) onClose();
      return;
    }
    if (leave.current.signal.aborted) return;
    setRunning(false);
    setCreated({ name: name.trim(), scopes: sentScopes, key: outcome.key });
    void refreshQuietly(context);
  };

  const copy = async () => {
    if (!created) return;
    try {
      if (!navigator.clipboard) throw new Error("no clipboard");
      await navigator.clipboard.writeText(created.key);
      setCopied(true);
    } catch {
      setRevealed(true);
      window.setTimeout(() => {
        keyField.current?.focus();
        keyField.current?.select();
      });
    }
  };

  return (
    <Modal labelledBy="key-create-title" busy={running} onEscape={running ? null : onClose}>
      {created ? (
        <>
          <h2 id="key-create-title">{t("ck.keyCreated")}</h2>
          <p><strong>{created.name}</strong> <ScopeTags chosen={created.scopes} /></p>
          <p className="help">{t("ck.secretOnce")}</p>
          <div className="id-field">
            <input ref={keyField} readOnly type={revealed ? "text" : "password"} value={created.key} aria-label={t("ck.keyCreated")} />
            <button type="button" className="icon-button" aria-label={t(revealed ? "auth.hidePassword" : "auth.showPassword")}
              title={t(revealed ? "auth.hidePassword" : "auth.showPassword")}
              onClick={() => setRevealed(!revealed)}>
              {revealed ? <EyeOff size={16} aria-hidden /> : <Eye size={16} aria-hidden />}
            </button>
            <button type="button" className="button" data-autofocus onClick={() => void copy()}>
              {copied ? t("net.copied") : t("net.copy")}
            </button>
          </div>
          <div className="dialog-actions">
            <button type="button" className="button primary" onClick={onClose}>{t("keyDismiss")}</button>
          </div>
        </>
      ) : (
        <form className="settings-form" onSubmit={(event) => { event.preventDefault(); void submit(); }}>
          <h2 id="key-create-title">{t("ck.createKey")}</h2>
          <label>
            <span>{t("ck.applicationName")}</span>
            <input required maxLength={128} value={name} disabled={running} onChange={(event) => setName(event.target.value)} />
            <span className="help">{t("ck.applicationHelp")}</span>
          </label>
          <fieldset className="scopes">
            <legend>{t("ck.permissions")}</legend>
            {scopes.map((scope) => (
              <label key={scope} className="check-row">
                <input type="checkbox" name={scope} checked={chosen.includes(scope)} disabled={running || (scope !== "admin" && choice.chosen.includes("admin"))}
                  onChange={() => setChoice(toggleScope(choice, scope))} />
                <span>
                  {t("ck.scope." + scope)}
                  <span className="help"> {t("ck.help." + scope)}</span>
                </span>
              </label>
            ))}
          </fieldset>
          <p className="help">{t("ck.secretOnce")}</p>
          <p className="note scope-count">{counted("ck.chosenCount", chosen.length)}</p>
          {error && <p className="error-line" role="alert"><code>{error}</code></p>}
          <div className="dialog-actions">
            <button type="button" className="button" disabled={running} onClick={onClose}>{t("cancel")}</button>
            <button type="submit" className="button primary" disabled={running || !name.trim() || choice.chosen.length === 0}>
              {t("create")}
            </button>
          </div>
        </form>
      )}
    </Modal>
  );
}
