import { useEffect, useRef, useState } from "react";
import { Eye, EyeOff } from "lucide-react";
import { consoleApiRequest, csrfKey, failureText, tokenKey } from "../../frame/api";
import { useDraftGuard } from "../../frame/DraftGuard";
import type { ShellContext } from "../../frame/Shell";
import { Modal } from "../../frame/Dialog";
import { useTexts } from "../../frame/texts";
import {
  adminDraftDirty, adminDraftOf, adminDraftProblem, adminPasswordBody, openWindowKeys, orderedScopes,
  type AdminDraft, type ClientKey, type SecurityRecord,
} from "./security";

// `settled`: the keys made while access was open that the change revokes
// unless kept; `keep` the ids ticked so far.
type Confirmation = { enabled: boolean; settled: ClientKey[]; answer: (kept: string[] | null) => void };

export function AdministratorAccess({ context }: { context: ShellContext }) {
  const { t } = useTexts();
  const guard = useDraftGuard();
  const record = context.data.security as SecurityRecord | undefined;
  const [draft, setDraftState] = useState<AdminDraft>(() => adminDraftOf(record));
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [confirmation, setConfirmationState] = useState<Confirmation | null>(null);
  const [keep, setKeep] = useState<string[]>([]);
  // Each confirmation starts with no key kept.
  const setConfirmation = (next: Confirmation | null) => {
    setKeep([]);
    setConfirmationState(next);
  };
  const [shown, setShown] = useState({ password: false, confirmation: false });
  const draftRef = useRef(draft);
  const recordRef = useRef(record);
  recordRef.current = record;
  const busyRef = useRef(false);
  const setDraft = (next: AdminDraft) => {
    draftRef.current = next;
    setDraftState(next);
  };

  const dirty = adminDraftDirty(draft, record);
  // While clean against the record it was made from, the draft follows every
  // new revision (the first record included).
  const madeFrom = useRef<SecurityRecord | undefined>(record);
  useEffect(() => {
    if (!adminDraftDirty(draftRef.current, madeFrom.current)) setDraft(adminDraftOf(record));
    madeFrom.current = record;
  }, [record?.revision, record?.admin_password_enabled, record?.admin_username]);

  const discard = () => {
    setDraft(adminDraftOf(recordRef.current));
    setError(null);
  };

  const save = async (): Promise<boolean> => {
    if (busyRef.current) return false;
    const current = draftRef.current;
    const saved = recordRef.current;
    const problem = adminDraftProblem(current, saved);
    if (problem) {
      setError(t(problem));
      return false;
    }
    if (!adminDraftDirty(current, saved)) return true;
    busyRef.current = true;
    try {
      // Setting a password after none settles the keys made meanwhile.
      const settled = current.enabled && saved?.admin_password_enabled !== true
        ? openWindowKeys(context.data.clients?.data as ClientKey[] | undefined) : [];
      const kept = await new Promise<string[] | null>((answer) => setConfirmation({ enabled: current.enabled, settled, answer }));
      setConfirmation(null);
      if (kept === null) return false;
      setSaving(true);
      setError(null);
      await consoleApiRequest("/security/password", "PUT", adminPasswordBody(current, saved, kept));
      setDraft({ ...current, password: "", confirmation: "" });
      sessionStorage.removeItem(tokenKey);
      sessionStorage.removeItem(csrfKey);
      guard.clear("administrator");
      context.access.refreshAccess();
      return true;
    } catch (failure) {
      setError(`${t("auth.saveError")} (${failureText(failure)})`);
      return false;
    } finally {
      busyRef.current = false;
      setSaving(false);
    }
  };

  useEffect(() => {
    guard.register("administrator", { dirty, discard, save });
  });
  useEffect(() => () => guard.clear("administrator"), [guard]);

  const protectedNow = record?.admin_password_enabled === true;
  const edit = (changes: Partial<AdminDraft>) => {
    setDraft({ ...draftRef.current, ...changes });
    setError(null);
  };
  const passwordField = (which: "password" | "confirmation", label: string, placeholder?: string) => (
    <label>
      <span>{label}</span>
      <span className="password-field">
        <input type={shown[which] ? "text" : "password"} value={draft[which]} placeholder={placeholder} autoComplete="new-password"
          onChange={(event) => edit({ [which]: event.target.value })} />
        <button type="button" className="icon-button" aria-label={t(shown[which] ? "auth.hidePassword" : "auth.showPassword")}
          title={t(shown[which] ? "auth.hidePassword" : "auth.showPassword")}
          onClick={() => setShown({ ...shown, [which]: !shown[which] })}>
          {shown[which] ? <EyeOff size={16} aria-hidden /> : <Eye size={16} aria-hidden />}
        </button>
      </span>
    </label>
  );

  return (
    <div className="settings-columns">
      <form className="card settings-form" onSubmit={(event) => { event.preventDefault(); void save(); }}>
        <h3>
          {t("auth.defineAccess")} <span className="scope-tag">{t(protectedNow ? "auth.protected" : "auth.unprotected")}</span>
        </h3>
        <p className="help">{t("auth.defineHelp")}</p>
        <label className="check-row">
          <input type="checkbox" checked={draft.enabled} onChange={(event) => edit({ enabled: event.target.checked })} />
          <span>
            {t("auth.protectAccess")}
            <span className="help"> {t("auth.protectHelp")}</span>
          </span>
        </label>
        {draft.enabled ? (
          <>
            <label>
              <span>{t("auth.username")}</span>
              <input required maxLength={254} value={draft.username} placeholder={t("auth.usernamePlaceholder")} autoCapitalize="none"
                autoComplete="username" onChange={(event) => edit({ username: event.target.value })} />
              <span className="help">{t("auth.usernameHelp")}</span>
            </label>
            {passwordField("password", t(protectedNow ? "auth.newPassword" : "password"), t(protectedNow ? "auth.keepPassword" : "auth.passwordMinimum"))}
            {passwordField("confirmation", t("auth.confirmPassword"))}
            {protectedNow && <p className="help">{t("auth.keepPasswordHelp")}</p>}
          </>
        ) : (
          <p className="warning">⚠ {t("auth.openAccessHelp")}</p>
        )}
        {dirty && <p className="note">{t("settings.unsaved")}</p>}
        {error && <p className="error-line" role="alert">{error}</p>}
        <div className="form-actions">
          <button type="button" className="button" disabled={saving || !dirty} onClick={discard}>
            {t("cancel")}
          </button>
          <button type="submit" className="button primary" disabled={saving || !dirty}>
            {t("save")}
          </button>
        </div>
      </form>
      <div className="card">
        <h3>{t(protectedNow ? "auth.protectedTitle" : "auth.openTitle")}</h3>
        {/* Its sentence once on the tab: the form beside it says the one it shows. */}
        {!protectedNow && draft.enabled && <p className="help">{t("auth.openAccessHelp")}</p>}
        {protectedNow && (
          <>
            <dl className="facts">
              <dt>{t("auth.savedUsername")}</dt><dd>{record?.admin_username ?? "—"}</dd>
              <dt>{t("auth.scope")}</dt><dd>{t("auth.administration")}</dd>
            </dl>
            <button type="button" className="button" onClick={context.logout}>
              {t("logout")} →
            </button>
          </>
        )}
      </div>
      {confirmation && (
        <Modal role="alertdialog" labelledBy="admin-confirm-title" onEscape={() => confirmation.answer(null)}>
          <h2 id="admin-confirm-title">{t(confirmation.enabled ? "auth.reconnectTitle" : "auth.disableTitle")}</h2>
          <p>{t(confirmation.enabled ? "auth.reconnectHelp" : "auth.disableHelp")}</p>
          {confirmation.settled.length > 0 && (
            <fieldset>
              <legend>{t("auth.openKeysTitle")}</legend>
              <p className="help">{t("auth.openKeysHelp")}</p>
              {confirmation.settled.map((key) => (
                <label key={key.id} className="check-row">
                  <input type="checkbox" checked={keep.includes(key.id)}
                    onChange={(event) => setKeep(event.target.checked ? [...keep, key.id] : keep.filter((id) => id !== key.id))} />
                  <span>
                    {key.name ?? key.id}{" "}
                    {orderedScopes(key.scopes ?? []).map((scope) => <span key={scope} className="scope-tag">{t("ck.tag." + scope)}</span>)}
                  </span>
                </label>
              ))}
            </fieldset>
          )}
          <div className="dialog-actions">
            <button type="button" className="button" data-autofocus onClick={() => confirmation.answer(null)}>
              {t("cancel")}
            </button>
            <button type="button" className={`button ${confirmation.enabled ? "primary" : "danger"}`}
              onClick={() => confirmation.answer(keep.filter((id) => confirmation.settled.some((key) => key.id === id)))}>
              {t(confirmation.enabled ? "auth.saveReconnect" : "disable")}
            </button>
          </div>
        </Modal>
      )}
    </div>
  );
}
