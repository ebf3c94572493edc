import { useCallback, useEffect, useState } from 'react';
import type { Translate } from '../i18n';
import { Modal } from '../Modal';
import { DiscardPrompt, UnsavedList } from './DiscardPrompt';
import { ErrorNote } from './ErrorNote';
import type { Manage } from './management';
import { isIdleTimeoutValid } from './rules';

interface ServerSettings { revision?: number; idle_timeout_seconds?: number; diagnostic_logs?: boolean }

// Shown in minutes, as the web console shows it; the server keeps whole seconds.
const minutesOf = (settings: ServerSettings) => String((settings.idle_timeout_seconds ?? 0) / 60);

export function ServerSettingsDialog({ t, manage, onClose }: { t: Translate; manage: Manage; onClose: () => void }) {
  // As the server gave them, and as edited.
  const [stored, setStored] = useState<ServerSettings | null>(null);
  const [settings, setSettings] = useState<ServerSettings | null>(null);
  const [idleText, setIdleText] = useState('');
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const [failure, setFailure] = useState<unknown>(null);
  const [discardPrompt, setDiscardPrompt] = useState(false);

  const load = useCallback(async () => {
    setFailure(null);
    try {
      const reply = await manage<ServerSettings>('settings');
      setStored(reply);
      setSettings(reply);
      setIdleText(minutesOf(reply));
    } catch (error) {
      setFailure(error);
    }
  }, [manage]);
  useEffect(() => {
    void load();
  }, [load]);

  const idle = idleText.trim() === '' ? NaN : Math.round(Number(idleText) * 60);
  const idleValid = isIdleTimeoutValid(idle);
  const valid = idleValid && !saving && !!settings;
  // What differs from the server's values, by the names of its fields.
  const changed = stored && settings
    ? [
        ...(idleText !== minutesOf(stored) ? ['ui.idleTimeout'] : []),
        ...(settings.diagnostic_logs !== stored.diagnostic_logs ? ['ui.diag.enable'] : []),
      ]
    : [];

  const apply = async () => {
    if (!settings) return;
    setSaving(true);
    setFailure(null);
    try {
      await manage('save_server_settings', {
        revision: settings.revision,
        idle_timeout_seconds: idle,
        diagnostic_logs: settings.diagnostic_logs === true,
      });
      await load();
      setSaved(true);
    } catch (error) {
      setFailure(error);
    } finally {
      setSaving(false);
    }
  };

  // Edits not applied are asked about, as the settings dialog asks about its own.
  const close = () => {
    if (saving) return;
    if (changed.length) setDiscardPrompt(true);
    else onClose();
  };
  return (
    <Modal
      title={t('ui.cfg.advanced')}
      closeLabel={t('close')}
      onClose={close}
      edited={changed.length > 0}
      footer={
        <>
          <button type="button" disabled={saving} onClick={close}>{t('cancel')}</button>
          <button type="button" className="primary" disabled={!valid} onClick={() => void apply()}>{t('applyServer')}</button>
        </>
      }
    >
      <div className="settings-stack">
        <p className="notice">{t('serverShared')}</p>
        {!settings && !failure ? <p className="muted">{t('ui.loading')}</p> : null}
        {settings ? (
          <>
            <label className="field">
              <span>{t('ui.idleTimeout')}</span>
              <input
                type="number"
                min={0}
                max={1440}
                step="any"
                value={idleText}
                aria-invalid={idleValid ? undefined : true}
                aria-describedby={idleValid ? undefined : 'idle-range'}
                onChange={(event) => {
                  setIdleText(event.target.value);
                  setSaved(false);
                }}
              />
              {/* Apply waits for a value the server takes: the field says which. */}
              {idleValid ? null : <small id="idle-range" className="field-error">{t('ui.settings.idleRange')}</small>}
              <small className="muted">{t('ui.idleTimeoutHelp')}</small>
            </label>
            <label className="check">
              <input
                type="checkbox"
                checked={settings.diagnostic_logs === true}
                onChange={(event) => {
                  setSettings({ ...settings, diagnostic_logs: event.target.checked });
                  setSaved(false);
                }}
              />
              {t('ui.diag.enable')}
            </label>
            <p className="muted">{t('serverDiagnosticsHint')}</p>
          </>
        ) : null}
        {saved ? <p role="status">{t('ui.saved')}</p> : null}
        {failure ? (
          <>
            <ErrorNote failure={failure} t={t} />
            <div>
              <button type="button" onClick={() => void load()}>{t('reloadServer')}</button>
            </div>
          </>
        ) : null}
      </div>
      {discardPrompt ? (
        <DiscardPrompt t={t} onKeep={() => setDiscardPrompt(false)} onDiscard={onClose}>
          <UnsavedList intro={t('unsavedHint')} items={changed.map((key) => t(key))} />
        </DiscardPrompt>
      ) : null}
    </Modal>
  );
}
