import { useCallback, useEffect, useRef, useState } from 'react';
import { Loader2, Server, Settings as SettingsIcon, ShieldCheck } from 'lucide-react';
import { invokeChat } from '../bridge';
import { errorCode, keyNeed, serverName } from '../helpers';
import { LANGUAGES, type Translate } from '../i18n';
import { ConfirmationDialog } from '../conversation/ConfirmationDialog';
import { Modal } from '../Modal';
import type { Preferences, Snapshot } from '../records';
import { sharedDictionaries } from '../texts';
import { ConnectionDialog, dropTicket } from './ConnectionDialog';
import { DiscardPrompt, UnsavedList } from './DiscardPrompt';
import { ErrorNote } from './ErrorNote';
import { LicencesDialog } from './LicencesDialog';
import { LocalAiPanel } from './LocalAiPanel';
import {
  initialConnectionDraft, isDirty, isOutputBudgetValid, outputBudgetOf, saveSettingsRequest,
  TRACKING_INTERVAL_MS, unsavedChanges, type ConnectionDraft,
} from './rules';

export type SettingsTab = 'general' | 'ai';

export interface SettingsProps {
  snapshot: Snapshot;
  t: Translate;
  initialTab?: SettingsTab;
  // Opens the connection dialog over the Local AI tab at once, as the welcome's "Connect" asks.
  connect?: boolean;
  onClose: () => void;
  onSaved: (snapshot: Snapshot) => void;
  onClearHistory: () => void;
  trackingInterval?: number;
}

export function SettingsDialog({ snapshot, t, initialTab = 'general', connect, onClose, onSaved, onClearHistory, trackingInterval = TRACKING_INTERVAL_MS }: SettingsProps) {
  const [tab, setTab] = useState<SettingsTab>(initialTab);
  const [preferences, setPreferences] = useState<Preferences>(() => ({ ...snapshot.preferences }));
  const [budgetText, setBudgetText] = useState(String(snapshot.preferences.output_budget));
  const [draft, setDraft] = useState<ConnectionDraft | null>(() => initialConnectionDraft(snapshot.connection, snapshot.discovery));
  const [connectionOpen, setConnectionOpen] = useState(false);
  const [saving, setSaving] = useState(false);
  const [failure, setFailure] = useState<unknown>(null);
  const [discardPrompt, setDiscardPrompt] = useState(false);
  const [licencesOpen, setLicencesOpen] = useState(false);
  const [clearPrompt, setClearPrompt] = useState(false);
  // The saved connection's key as the keyring last gave it, or why it did not.
  const [keyState, setKeyState] = useState(() => ({ secret_status: snapshot.secret_status, vault_fault: snapshot.vault_fault }));
  const [askingKeyring, setAskingKeyring] = useState(false);
  // The connection dialog the welcome's "Connect" opened with this one: left without a connection,
  // it takes the settings with it, which nobody asked for.
  const connectOnly = useRef(!!connect);
  // Bumped by the use of a tested connection: the keys go to Save, the step that makes it active.
  const [adopted, setAdopted] = useState(0);
  const saveButton = useRef<HTMLButtonElement>(null);
  const failureNote = useRef<HTMLDivElement>(null);
  // The ticket this dialog still owns: given back once, or handed to the backend by a save.
  const owned = useRef<string | null>(null);
  const released = useRef(false);
  if (!released.current) owned.current = draft?.ticket ?? null;
  const giveBack = useCallback(() => {
    released.current = true;
    void dropTicket(owned.current);
    owned.current = null;
  }, []);

  const dirty = isDirty(preferences, snapshot.preferences, draft);
  const budgetValid = isOutputBudgetValid(preferences.output_budget);

  const close = useCallback(() => {
    giveBack();
    onClose();
  }, [giveBack, onClose]);

  const requestClose = () => {
    if (saving) return;
    if (dirty) setDiscardPrompt(true);
    else close();
  };

  const save = async (sessionOnly: boolean) => {
    setSaving(true);
    setFailure(null);
    try {
      const next = await invokeChat<Snapshot>(saveSettingsRequest(preferences, draft, sessionOnly));
      released.current = true;
      owned.current = null;
      onSaved(next);
      onClose();
    } catch (error) {
      setFailure(error);
    } finally {
      setSaving(false);
    }
  };

  const useConnection = (value: ConnectionDraft) => {
    if (draft?.ticket && draft.ticket !== value.ticket) void dropTicket(draft.ticket);
    setDraft(value);
    setConnectionOpen(false);
    setFailure(null);
    connectOnly.current = false;
    setAdopted((count) => count + 1);
  };
  const closeConnection = () => {
    setConnectionOpen(false);
    if (connectOnly.current && !dirty) close();
    connectOnly.current = false;
  };
  // After the connection dialog has given the keys back to its opener.
  useEffect(() => {
    if (adopted) saveButton.current?.focus();
  }, [adopted]);

  const setPreferredModel = useCallback((model: string) => {
    // The stored preference is a text: empty means none.
    setPreferences((current) => ({ ...current, preferred_model: model }));
  }, []);
  const openConnection = useCallback(() => setConnectionOpen(true), []);
  // Asks the keyring again for the saved connection's key: true once the backend holds it.
  const askKeyring = useCallback(async () => {
    setAskingKeyring(true);
    try {
      const next = await invokeChat<Snapshot>({ op: 'read_key' });
      setKeyState({ secret_status: next.secret_status, vault_fault: next.vault_fault });
      return next.secret_status !== 'required';
    } finally {
      setAskingKeyring(false);
    }
  }, []);

  useEffect(() => {
    if (failure) failureNote.current?.focus();
  }, [failure]);

  // Once this dialog is shown: a dialog opened from it lies over it.
  useEffect(() => {
    if (connect) setConnectionOpen(true);
  }, [connect]);

  // Leaving by any other way still gives the ticket back.
  useEffect(() => {
    released.current = false;
    return giveBack;
  }, [giveBack]);

  const busy = snapshot.chats.some((chat) => chat.busy);
  const unsaved = unsavedChanges(preferences, snapshot.preferences, draft).map((key) =>
    key === 'unsavedConnection' && draft ? t(key, { server: serverName(draft.connection.url) }) : t(key));
  const navButton = (id: SettingsTab, label: string, icon: React.ReactNode) => (
    <button type="button" className={tab === id ? 'selected' : ''} aria-current={tab === id ? 'page' : undefined} onClick={() => setTab(id)}>
      {icon}
      {label}
    </button>
  );

  return (
    <>
      <Modal
        title={t('settings')}
        closeLabel={t('close')}
        onClose={requestClose}
        wide
        className="settings-dialog"
        edited={dirty}
        footer={
          <>
            {/* Every setting waits on the budget: the foot says why where its field is out of view. */}
            {!budgetValid && tab !== 'general' ? <small className="field-error">{t('outputBudgetRange')}</small> : null}
            <button type="button" disabled={saving} onClick={requestClose}>{t('cancel')}</button>
            <button type="button" className="primary" ref={saveButton} disabled={saving || !budgetValid} onClick={() => void save(false)}>
              {saving ? <Loader2 size={14} className="spinner" aria-hidden /> : null}
              {t('save')}
            </button>
          </>
        }
      >
        <div className="settings-grid">
          <nav className="settings-nav">
            {navButton('general', t('general'), <SettingsIcon size={16} aria-hidden />)}
            {navButton('ai', t('localAI'), <Server size={16} aria-hidden />)}
          </nav>
          <div className="settings-content">
            {/* A refused save is said at the top, where the keys go: Save, disabled while it ran, kept none. */}
            {failure ? (
              <div className="settings-stack" ref={failureNote} tabIndex={-1}>
                <ErrorNote failure={failure} t={t} />
                {errorCode(failure) === 'VAULT_UNAVAILABLE' ? (
                  <div className="notice">
                    <span>{t('sessionOnly')}</span>
                    <button type="button" disabled={saving} onClick={() => void save(true)}>{t('sessionFallback')}</button>
                  </div>
                ) : null}
              </div>
            ) : null}
            {tab === 'general' ? (
              <div className="settings-stack">
                <div>
                  <h3>{t('appearance')}</h3>
                  <p className="muted">{t('appearanceHint')}</p>
                </div>
                <label className="settings-row">
                  <span>{t('appearance')}</span>
                  <select value={preferences.theme} onChange={(event) => setPreferences({ ...preferences, theme: event.target.value })}>
                    {(['system', 'light', 'dark'] as const).map((theme) => <option key={theme} value={theme}>{t(theme)}</option>)}
                  </select>
                </label>
                <label className="settings-row">
                  <span>{t('language')}</span>
                  <select value={preferences.locale} onChange={(event) => setPreferences({ ...preferences, locale: event.target.value })}>
                    <option value="auto">{t('autoLocale')}</option>
                    {LANGUAGES.map((code) => <option key={code} value={code}>{sharedDictionaries[code]?.localeName ?? code}</option>)}
                  </select>
                </label>
                <label className="field">
                  <span>{t('outputBudget')}</span>
                  <input
                    type="number"
                    min={1}
                    max={131072}
                    value={budgetText}
                    aria-invalid={!budgetValid}
                    aria-describedby={budgetValid ? undefined : 'budget-range'}
                    onChange={(event) => {
                      setBudgetText(event.target.value);
                      setPreferences({ ...preferences, output_budget: outputBudgetOf(event.target.value) });
                    }}
                  />
                  {budgetValid ? null : <small id="budget-range" className="field-error">{t('outputBudgetRange')}</small>}
                  <small className="muted">{t('outputHelp')}</small>
                </label>
                <div className="privacy-note">
                  <ShieldCheck size={18} aria-hidden />
                  <div>
                    <strong>{t('privacyTitle')}</strong>
                    <p>{t('privacyBody')}</p>
                  </div>
                </div>
                <div>
                  <button type="button" onClick={() => setLicencesOpen(true)}>{t('ui.thirdPartyLicenses')}</button>
                </div>
                <div>
                  <button
                    type="button"
                    className="danger"
                    disabled={busy}
                    onClick={() => setClearPrompt(true)}
                  >
                    {t('clearHistory')}
                  </button>
                </div>
              </div>
            ) : (
              <LocalAiPanel
                draft={draft}
                t={t}
                preferredModel={preferences.preferred_model ?? ''}
                onPreferredModel={setPreferredModel}
                onOpenConnection={openConnection}
                trackingInterval={trackingInterval}
                keyNeed={draft && !draft.ticket && draft.connection.id === snapshot.connection?.id ? keyNeed(keyState) : null}
                askingKeyring={askingKeyring}
                onAskKeyring={askKeyring}
              />
            )}
          </div>
        </div>
        {connectionOpen ? <ConnectionDialog initial={draft} t={t} onUse={useConnection} onClose={closeConnection} /> : null}
        {licencesOpen ? <LicencesDialog t={t} onClose={() => setLicencesOpen(false)} /> : null}
        {discardPrompt ? (
          <DiscardPrompt t={t} onKeep={() => setDiscardPrompt(false)} onDiscard={close}>
            <UnsavedList intro={t('unsavedHint')} items={unsaved} />
          </DiscardPrompt>
        ) : null}
        {/* Over the settings: a cancel leaves them as they were, unsaved edits included, which
            clearing would close without and so names. */}
        {clearPrompt ? (
          <ConfirmationDialog
            confirmation={{ type: 'clear' }}
            t={t}
            onDismiss={() => setClearPrompt(false)}
            onConfirm={() => {
              close();
              onClearHistory();
            }}
          >
            {dirty ? <UnsavedList intro={t('clearUnsaved')} items={unsaved} /> : null}
          </ConfirmationDialog>
        ) : null}
      </Modal>
    </>
  );
}
