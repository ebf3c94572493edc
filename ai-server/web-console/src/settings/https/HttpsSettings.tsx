import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import { createPortal } from "react-dom";
import { consoleApiRequest, failureText, isUuidText, tlsOperationKey } from "../../frame/api";
import { useDraftGuard } from "../../frame/DraftGuard";
import { Modal } from "../../frame/Dialog";
import { useTexts } from "../../frame/texts";
import { useNetworkReview } from "../review/useNetworkReview";
import type { SettingsTabProps } from "../tab";
import {
  challengeOf, draftOf, hstsDaysOf, hstsSecondsOf, isTlsDirty, requestBody, tlsErrorKey, tlsOperationRunning, tlsStatusKey, withDns,
  type TlsDraft,
} from "./httpsSettings";
import { TlsProgressDialog } from "./TlsProgressDialog";
import { dateTimeText } from "../../frame/dates";

interface TlsStatus {
  enabled?: unknown;
  active?: unknown;
  mode?: unknown;
  config?: unknown;
  canonical_url?: unknown;
  expires_at?: unknown;
  renew_at?: unknown;
  last_error?: unknown;
}

function portOrNull(text: string): number | null {
  return text.trim() === "" || !Number.isFinite(Number(text)) ? null : Number(text);
}

function storedOperation(): string | null {
  const id = sessionStorage.getItem(tlsOperationKey);
  return isUuidText(id) ? id : null;
}

export function HttpsSettings({ context }: SettingsTabProps) {
  const { t, language } = useTexts();
  const guard = useDraftGuard();
  const networkReview = useNetworkReview();
  const review = networkReview.review;
  const tls = (context.data.status?.tls ?? null) as TlsStatus | null;
  const httpPort = typeof context.data.status?.port === "number" ? context.data.status.port : 32180;
  const running = tlsOperationRunning(context.data.operations);

  const serverDraft = useCallback(() => draftOf(tls?.config), [tls?.config]);
  const [drafts, setDraftsState] = useState(() => ({ base: draftOf(tls?.config), draft: draftOf(tls?.config) }));
  const current = useRef(drafts);
  const setDrafts = useCallback((next: { base: TlsDraft; draft: TlsDraft }) => {
    current.current = next;
    setDraftsState(next);
  }, []);
  const [saving, setSaving] = useState(false);
  const savingRef = useRef(false);
  const runningRef = useRef(running);
  runningRef.current = running;
  const [localError, setLocalError] = useState<string | null>(null);
  const [confirmDisable, setConfirmDisable] = useState(false);
  const [progress, setProgress] = useState<{ open: boolean; id: string | null }>(() => {
    const id = storedOperation();
    return { open: id !== null, id };
  });
  const contextRef = useRef(context);
  contextRef.current = context;

  // The base follows the server's configuration while the draft holds no edits.
  const config = tls?.config;
  useEffect(() => {
    const { base, draft } = current.current;
    if (isTlsDirty(draft, base)) return;
    const next = draftOf(config);
    setDrafts({ base: next, draft: next });
  }, [config, setDrafts]);

  const discard = useCallback(() => {
    const next = serverDraft();
    setDrafts({ base: next, draft: next });
    setLocalError(null);
  }, [serverDraft, setDrafts]);

  const apply = useCallback(
    async (enabled: boolean): Promise<boolean> => {
      if (savingRef.current || runningRef.current) return false;
      savingRef.current = true;
      setSaving(true);
      contextRef.current.notify(null);
      setLocalError(null);
      const draft = current.current.draft;
      const body = requestBody(draft);
      try {
        if (enabled) {
          if (!(await review({ tls: body }))) return false;
          sessionStorage.removeItem(tlsOperationKey);
          setProgress({ open: true, id: null });
        }
        const reply = await consoleApiRequest<{ id?: unknown }>("/tls", "PUT", enabled ? { enabled: true, config: body } : { enabled: false });
        if (isUuidText(reply.id)) {
          sessionStorage.setItem(tlsOperationKey, reply.id);
          setProgress((shown) => ({ ...shown, id: reply.id as string }));
        }
        setConfirmDisable(false);
        setDrafts({ base: draft, draft: current.current.draft });
        contextRef.current.refresh(false).catch(() => {});
        return true;
      } catch (failure) {
        setLocalError(failureText(failure));
        return false;
      } finally {
        savingRef.current = false;
        setSaving(false);
      }
    },
    [review, setDrafts],
  );

  const dirty = isTlsDirty(drafts.draft, drafts.base);
  useEffect(() => {
    guard.register("https", { dirty, discard, save: () => apply(true) });
  }, [guard, dirty, discard, apply]);
  useEffect(() => () => guard.clear("https"), [guard]);

  const closeProgress = useCallback((done: boolean) => {
    if (done) sessionStorage.removeItem(tlsOperationKey);
    setProgress((shown) => ({ ...shown, open: false }));
  }, []);

  const { draft } = drafts;
  const edit = (changes: Partial<TlsDraft>) => setDrafts({ base: current.current.base, draft: { ...current.current.draft, ...changes } });
  const editDns = (changes: Parameters<typeof withDns>[1]) => setDrafts({ base: current.current.base, draft: withDns(current.current.draft, changes) });
  const [hstsDays, setHstsDays] = useState(() => String(hstsDaysOf(draft.hsts_max_age_seconds)));
  const hstsSeconds = draft.hsts_max_age_seconds;
  useEffect(() => {
    setHstsDays((text) => (hstsSecondsOf(Number(text)) === hstsSeconds ? text : String(hstsDaysOf(hstsSeconds))));
  }, [hstsSeconds, draft]);

  const submit = (event: FormEvent) => {
    event.preventDefault();
    void apply(true);
  };
  const disabled = saving || running;
  const shownError = localError ?? (typeof tls?.last_error === "string" && tls.last_error ? tls.last_error : null);
  const date = (seconds: unknown) => dateTimeText(typeof seconds === "number" ? seconds : null, language);
  const expires = date(tls?.expires_at);
  const renewal = date(tls?.renew_at);
  const canonical = typeof tls?.canonical_url === "string" && tls.canonical_url ? tls.canonical_url : null;
  const challenge = challengeOf(draft);
  const help =
    draft.mode === "external" ? "tlsFilesHelp" : draft.mode === "reverse_proxy" ? "tlsProxyHelp" : challenge === "http-01" ? "tlsHttpHelp" : "tlsDnsHelp";
  const reopenable = !progress.open && storedOperation() !== null;

  return (
    <section className="screen settings-https">
      <div className="card tls-status">
        <p className="tls-state">{t(tlsStatusKey(tls, running))}</p>
        {canonical && (
          <p><a href={canonical + "/settings"}>{canonical + "/settings"}</a></p>
        )}
        {expires && <p>{t("tlsExpires")}: {expires}</p>}
        {renewal && <p>{t("tlsRenewal")}: {renewal}</p>}
        {shownError && (
          <div className="warning" role="alert">
            <p>{"⚠ " + t(tlsErrorKey(shownError))}</p>
            <details>
              <summary>{t("updateDetails")}</summary>
              <code>{shownError}</code>
            </details>
          </div>
        )}
        {reopenable && (
          <button type="button" className="button" onClick={() => setProgress({ open: true, id: storedOperation() })}>
            {t("tlsProgressTitle")}
          </button>
        )}
      </div>
      <form className="card settings-form" onSubmit={submit}>
        <fieldset disabled={disabled}>
          <label>
            <span>{t("tlsMode")}</span>
            <select value={draft.mode} onChange={(event) => edit({ mode: event.target.value })}>
              <option value="external">{t("tlsExternal")}</option>
              <option value="letsencrypt">{t("tlsAutomatic")}</option>
              <option value="reverse_proxy">{t("tlsProxy")}</option>
            </select>
          </label>
          <label>
            <span>{t("tlsDomain")}</span>
            <input type="text" required value={draft.domain} onChange={(event) => edit({ domain: event.target.value.trim().toLowerCase() })} />
          </label>
          <label>
            <span>{t("tlsPort")}</span>
            <input type="number" required min={1} max={65535} value={draft.https_port ?? ""}
              onChange={(event) => edit({ https_port: portOrNull(event.target.value) })} />
          </label>
          {draft.mode !== "reverse_proxy" && (
            <details className="public-address">
              <summary>{t("tlsPublicAddress")}</summary>
              <label>
                <span>{t("tlsPublicPort")}</span>
                <input type="number" min={1} max={65535} placeholder={draft.https_port === null ? undefined : String(draft.https_port)}
                  value={draft.public_https_port ?? ""} onChange={(event) => edit({ public_https_port: portOrNull(event.target.value) })} />
              </label>
              <p className="help">{t("tlsPublicPortHelp")}</p>
            </details>
          )}
          {draft.mode === "external" && (
            <>
              <label>
                <span>{t("tlsCertificateFile")}</span>
                <input type="text" required value={draft.certificate_file} onChange={(event) => edit({ certificate_file: event.target.value })} />
              </label>
              <label>
                <span>{t("tlsChainFile")}</span>
                <input type="text" value={draft.chain_file} onChange={(event) => edit({ chain_file: event.target.value })} />
              </label>
              <label>
                <span>{t("tlsKeyFile")}</span>
                <input type="text" required value={draft.key_file} onChange={(event) => edit({ key_file: event.target.value })} />
              </label>
            </>
          )}
          {draft.mode === "letsencrypt" && (
            <>
              <label>
                <span>{t("tlsChallengeMethod")}</span>
                <select value={challenge} onChange={(event) => edit({ challenge_method: event.target.value })}>
                  <option value="http-01">{t("tlsHttpMethod")}</option>
                  <option value="dns-01">{t("tlsDnsMethod")}</option>
                </select>
              </label>
              {challenge === "http-01" ? (
                <label>
                  <span>{t("tlsHttpServerPort")}</span>
                  <input type="number" readOnly value={httpPort} />
                </label>
              ) : (
                <>
                  <label>
                    <span>{t("tlsDnsProvider")}</span>
                    <select value={draft.dns?.provider ?? "ovh"} onChange={(event) => editDns({ provider: event.target.value })}>
                      <option value="ovh">OVHcloud Europe</option>
                      <option value="cloudflare">Cloudflare</option>
                    </select>
                  </label>
                  <label>
                    <span>{t("tlsDnsZone")}</span>
                    <input type="text" required value={draft.dns?.zone ?? ""}
                      onChange={(event) => editDns({ zone: event.target.value.trim().toLowerCase() })} />
                  </label>
                  <label>
                    <span>{t("tlsCredentialsFile")}</span>
                    <input type="text" required value={draft.dns?.credentials_file ?? ""}
                      onChange={(event) => editDns({ credentials_file: event.target.value })} />
                  </label>
                </>
              )}
              <label>
                <span>{t("tlsEmail")}</span>
                <input type="email" required value={draft.email} onChange={(event) => edit({ email: event.target.value })} />
              </label>
              <label className="check-row">
                <input type="checkbox" required checked={draft.terms_accepted} onChange={(event) => edit({ terms_accepted: event.target.checked })} />
                <span>
                  {t("tlsTerms")} <a href={__TAVRIN_ACME_TERMS__} target="_blank" rel="noreferrer noopener">Let’s Encrypt</a>
                </span>
              </label>
            </>
          )}
          <p className="help">{t(help)}</p>
          <label className="check-row">
            <input type="checkbox" checked={draft.hsts_enabled} onChange={(event) => edit({ hsts_enabled: event.target.checked })} />
            <span>{t("tlsHstsEnable")}</span>
          </label>
          <p className="help">{t("tlsHstsHelp")}</p>
          {draft.hsts_enabled && (
            <label>
              <span>{t("tlsHstsDuration")}</span>
              <input type="number" min={1} max={365} step="any" required value={hstsDays}
                onChange={(event) => {
                  setHstsDays(event.target.value);
                  const seconds = hstsSecondsOf(Number(event.target.value));
                  if (event.target.value.trim() !== "" && seconds !== null) edit({ hsts_max_age_seconds: seconds });
                }} />
            </label>
          )}
          <div className="form-actions">
            <button type="submit" className="button primary">{t("tlsApply")}</button>
            <button type="button" className="button" onClick={discard}>{t("cancel")}</button>
            {(tls?.enabled === true || tls?.mode === "reverse_proxy") && (
              <button type="button" className="button danger" onClick={() => setConfirmDisable(true)}>{t("disable")}</button>
            )}
          </div>
        </fieldset>
      </form>
      {confirmDisable &&
        createPortal(
          <Modal role="alertdialog" labelledBy="tls-disable-title" busy={saving} onEscape={saving ? null : () => setConfirmDisable(false)}>
            <h2 id="tls-disable-title">{t("disable")}</h2>
            <p>{t("tlsDisableHelp") + " " + t("tlsHstsDisableHelp")}</p>
            {localError && <p className="error-line"><code>{localError}</code></p>}
            <div className="dialog-actions">
              <button type="button" className="button" data-autofocus disabled={saving} onClick={() => setConfirmDisable(false)}>{t("cancel")}</button>
              <button type="button" className="button danger" disabled={saving} onClick={() => void apply(false)}>{t("disable")}</button>
            </div>
          </Modal>,
          document.body,
        )}
      {progress.open && createPortal(<TlsProgressDialog id={progress.id} applyError={localError} onClose={closeProgress} />, document.body)}
      {networkReview.dialog}
    </section>
  );
}
