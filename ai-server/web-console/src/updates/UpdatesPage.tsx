import { useEffect, useRef, useState } from "react";
import { consoleApiRequest, failureText, isSignInRequired } from "../frame/api";
import { ExplainedError } from "../frame/ExplainedError";
import type { ShellContext } from "../frame/Shell";
import { Modal } from "../frame/Dialog";
import { useTexts } from "../frame/texts";
import {
  availabilityKey, cancelOffered, drainMinutes, healthMinutes, historyCause, historyOperations, historyState, installHelpKey, mibText,
  needsLocalRecovery, otherRunningUpdates, preferencesDirty, preferencesOf, settingsWithPreferences, shownPhase, shownTransaction,
  unavailableReason, updateExplanationKey, UpdatePoller, type Preferences, type Release, type Releases, type UpdateOperation,
  type UpdateStatus,
} from "./updates";
import "../settings/settings-forms.css";
import { dateTimeText } from "../frame/dates";

type Settings = Record<string, unknown>;

export function UpdatesPage({ context }: { context: ShellContext }) {
  const texts = useTexts();
  const { t, language } = texts;
  const { view, show } = context;
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const [releases, setReleases] = useState<Releases | null>(null);
  const [saved, setSaved] = useState<Settings | null>(null);
  const [draft, setDraft] = useState<Preferences | null>(null);
  const [savedNotice, setSavedNotice] = useState(false);
  const [reconnecting, setReconnecting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [calling, setCalling] = useState(false);
  const [confirming, setConfirming] = useState<Release | null>(null);
  const [confirmError, setConfirmError] = useState<string | null>(null);
  const poller = useRef<UpdatePoller | null>(null);
  const contextRef = useRef(context);
  contextRef.current = context;

  const pageFailure = (failure: unknown) => {
    if (isSignInRequired(failure)) contextRef.current.access.requestLogin();
    setError(failureText(failure));
  };

  useEffect(() => {
    const instance = new UpdatePoller((path) => consoleApiRequest(path), {
      status: setStatus,
      releases: setReleases,
      settings: (settings) => {
        setSaved(settings);
        setDraft((current) => current ?? preferencesOf(settings));
      },
      reconnecting: setReconnecting,
      failure: pageFailure,
      loginRequired: () => contextRef.current.access.requestLogin(),
      finished: () => {
        const { view: current, show: showView } = contextRef.current;
        showView({ ...current, page: "updates", updatesTab: "history" });
      },
    });
    poller.current = instance;
    instance.start();
    return () => instance.stop();
    // One poller for the page's life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const pending = !!status?.pending;
  const transaction = shownTransaction(status);
  const others = otherRunningUpdates(context.data.operations?.data as UpdateOperation[] | undefined, status);
  const history = historyOperations(context.data.operations?.data as UpdateOperation[] | undefined);
  const reason = unavailableReason(status, releases);
  const installHelp = installHelpKey(reason, status?.platform ?? releases?.platform);
  const version = (typeof context.data.status?.version === "string" && context.data.status.version) || releases?.installed_version || "—";
  const dirty = !!draft && !!saved && preferencesDirty(draft, saved);
  const preferencesLocked = calling || pending;

  const call = async (action: () => Promise<void>) => {
    setCalling(true);
    setError(null);
    try {
      await action();
    } catch (failure) {
      pageFailure(failure);
    } finally {
      setCalling(false);
    }
  };

  const install = async (release: Release) => {
    setCalling(true);
    setConfirmError(null);
    try {
      const answer = await consoleApiRequest<{ operation?: string; transaction?: string }>("/updates", "POST", { offer: release.version });
      if (typeof answer.transaction === "string") poller.current?.follow(answer.transaction);
      setConfirming(null);
      void poller.current?.poll();
    } catch (failure) {
      if (isSignInRequired(failure)) context.access.requestLogin();
      setConfirmError(failureText(failure));
    } finally {
      setCalling(false);
    }
  };

  const savePreferences = () =>
    call(async () => {
      if (!draft) return;
      const record = await consoleApiRequest<Settings>("/settings");
      const body = settingsWithPreferences(record, draft);
      if (!body) return;
      const answer = await consoleApiRequest<{ settings: Settings }>("/settings", "PUT", body);
      setSaved(answer.settings);
      setDraft(preferencesOf(answer.settings));
      setSavedNotice(true);
    });

  const edit = (changes: Partial<Preferences>) => {
    setDraft((current) => (current ? { ...current, ...changes } : current));
    setSavedNotice(false);
  };

  const tabButton = (name: "active" | "history") => (
    <button type="button" role="tab" aria-selected={view.updatesTab === name} className={`tab${view.updatesTab === name ? " selected" : ""}`}
      onClick={() => show({ ...view, updatesTab: name })}>
      {t("queue." + name)}
    </button>
  );

  return (
    <section className="screen updates">
      <div className="card">
        <p>
          {t("updateInstalledVersion")}: <strong>{version}</strong>
        </p>
        <p>{t(availabilityKey(status, releases))}</p>
        {installHelp && <p className="help">{t(installHelp)}</p>}
        {reason && (
          <p className="note">
            {t("updateDetails")}: <code>{reason}</code>
          </p>
        )}
        {reconnecting && <p className="warning" role="status">{t("updateReconnecting")}</p>}
        {error && <ExplainedError explanationKey={updateExplanationKey(error)} code={error} />}
      </div>
      <div role="tablist" className="tabs">
        {tabButton("active")}
        {tabButton("history")}
      </div>
      {view.updatesTab === "active" ? (
        <>
          {transaction && (
            <div className="card update-progress" role="status">
              <h2>
                {t("updateProgress")} {transaction.version ?? "—"}
              </h2>
              <p className="update-phase">{t("updatePhase_" + shownPhase(transaction, pending))}</p>
              {transaction.phase === "downloading" && (transaction.total ?? 0) > 0 && (
                <progress max={transaction.total} value={transaction.bytes ?? 0} />
              )}
              {transaction.error && <ExplainedError explanationKey={updateExplanationKey(transaction.error)} code={transaction.error} />}
              {needsLocalRecovery(transaction.phase) && <p className="warning">{t("updateLocalRecovery")}</p>}
              {cancelOffered(transaction.phase) && (
                <button type="button" className="button" disabled={calling}
                  onClick={() => call(async () => void (await consoleApiRequest(`/updates/${encodeURIComponent(transaction.id)}`, "DELETE")))}>
                  {t("cancel")}
                </button>
              )}
            </div>
          )}
          {others.map((operation) => <HistoryEntry key={operation.id} operation={operation} />)}
          {!transaction && others.length === 0 && <p className="empty">{t("updateActiveEmpty")}</p>}
          {(releases?.data ?? []).map((release) => (
            <div key={release.version} className="card release">
              <h2>
                {t("version")} {release.version}
              </h2>
              <p className="note">{mibText(release.size, language)}</p>
              <h3>{t("updateReleaseNotes")}</h3>
              <pre>{release.notes ?? ""}</pre>
              <button type="button" className="button primary" disabled={calling || pending || releases?.can_apply === false}
                onClick={() => { setConfirmError(null); setConfirming(release); }}>
                {t("updateNow")}
              </button>
            </div>
          ))}
          {draft && (
            <form className="card settings-form" onSubmit={(event) => { event.preventDefault(); if (dirty) void savePreferences(); }}>
              <h2>{t("updatePreferences")}</h2>
              <fieldset disabled={preferencesLocked} className="scopes">
                <label className="check-row">
                  <input type="checkbox" checked={draft.prereleases} onChange={(event) => edit({ prereleases: event.target.checked })} />
                  <span>
                    {t("updatePrereleases")}
                    <span className="help"> {t("updatePrereleaseHelp")}</span>
                  </span>
                </label>
                <details>
                  <summary>{t("updateAdvanced")}</summary>
                  <p className="help">{t("updateWaitHelp")}</p>
                  <label>
                    <span>{t("updateDrainTimeout")}</span>
                    <input type="number" name="drain" required min={drainMinutes.min} max={drainMinutes.max} step="any" value={draft.drain}
                      onChange={(event) => edit({ drain: event.target.value })} />
                  </label>
                  <label>
                    <span>{t("updateHealthTimeout")}</span>
                    <input type="number" name="health" required min={healthMinutes.min} max={healthMinutes.max} step="any" value={draft.health}
                      onChange={(event) => edit({ health: event.target.value })} />
                  </label>
                </details>
                {savedNotice && !dirty && <p className="notice" role="status">{t("saved")}</p>}
                <div className="form-actions">
                  <button type="button" className="button" disabled={!dirty} onClick={() => { if (saved) setDraft(preferencesOf(saved)); }}>
                    {t("cancel")}
                  </button>
                  <button type="submit" className="button primary" disabled={!dirty}>
                    {t("save")}
                  </button>
                </div>
              </fieldset>
            </form>
          )}
        </>
      ) : history.length === 0 ? (
        <p className="empty">{t("updateHistoryEmpty")}</p>
      ) : (
        history.map((operation) => <HistoryEntry key={operation.id} operation={operation} />)
      )}
      {confirming && (
        <Modal role="alertdialog" labelledBy="update-confirm-title" busy={calling} onEscape={calling ? null : () => setConfirming(null)}>
          <h2 id="update-confirm-title">{t("updateNow")}</h2>
          <p>{t("updateConfirmation") + " " + confirming.version}</p>
          {confirmError && <ExplainedError explanationKey={updateExplanationKey(confirmError)} code={confirmError} />}
          <div className="dialog-actions">
            <button type="button" className="button" data-autofocus disabled={calling} onClick={() => setConfirming(null)}>
              {t("cancel")}
            </button>
            <button type="button" className="button primary" disabled={calling} onClick={() => void install(confirming)}>
              {t("updateNow")}
            </button>
          </div>
        </Modal>
      )}
    </section>
  );
}

function HistoryEntry({ operation }: { operation: UpdateOperation }) {
  const { t, language } = useTexts();
  const state = historyState(operation);
  const cause = historyCause(operation);
  const created = dateTimeText(operation.created_at, language);
  return (
    <div className="card update-entry">
      <h2>
        {t("version")} {operation.target ?? "—"}
      </h2>
      {created && <p className="note">{created}</p>}
      <p>{t("updatePhase_" + state)}</p>
      {cause && cause !== "OPERATION_CANCELLED" && <p>{t(updateExplanationKey(cause))}</p>}
      {state === "recovered" && operation.result?.previous_version && (
        <p>
          {t("updatePreviousVersion")}: {operation.result.previous_version}
        </p>
      )}
      {cause && (
        <p className="note">
          {t("updateDetails")}: <code>{cause}</code>
        </p>
      )}
    </div>
  );
}
