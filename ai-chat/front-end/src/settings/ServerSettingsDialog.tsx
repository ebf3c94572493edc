import { useCallback, useEffect, useState } from 'react';
import type { Translate } from '../i18n';
import { Modal } from '../Modal';
import { ErrorNote } from './ErrorNote';
import type { Manage } from './management';
import { isIdleTimeoutValid } from './rules';

interface ServerSettings { revision?: number; idle_timeout_seconds?: number; diagnostic_logs?: boolean }

export function ServerSettingsDialog({ t, manage, onClose }: { t: Translate; manage: Manage; onClose: () => void }) {
  const [settings, setSettings] = useState<ServerSettings | null>(null);
  const [idleText, setIdleText] = useState('');
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  // Changed since the server's values were read.
  const [edited, setEdited] = useState(false);
  const [failure, setFailure] = useState<unknown>(null);

  const load = useCallback(async () => {
    setFailure(null);
    try {
      const reply = await manage<ServerSettings>('settings');
      setSettings(reply);
      setEdited(false);
      setIdleText(String((reply.idle_timeout_seconds ?? 0) / 60));
    } catch (error) {
      setFailure(error);
    }
  }, [manage]);
  useEffect(() => {
    void load();
  }, [load]);

  // Shown in minutes, as the web console shows it; the server keeps whole seconds.
  const idle = idleText.trim() === '' ? NaN : Math.round(Number(idleText) * 60);
  const valid = isIdleTimeoutValid(idle) && !saving && !!settings;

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

  const close = () => {
    if (!saving) onClose();
  };
  return (
    <Modal
      title={t('ui.cfg.advanced')}
      closeLabel={t('close')}
      onClose={close}
      edited={edited}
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
                onChange={(event) => {
                  setIdleText(event.target.value);
                  setSaved(false);
                  setEdited(true);
                }}
              />
              <small className="muted">{t('ui.idleTimeoutHelp')}</small>
            </label>
            <label className="check">
              <input
                type="checkbox"
                checked={settings.diagnostic_logs === true}
                onChange={(event) => {
                  setSettings({ ...settings, diagnostic_logs: event.target.checked });
                  setSaved(false);
                  setEdited(true);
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
    </Modal>
  );
}
