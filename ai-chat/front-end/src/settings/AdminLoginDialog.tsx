import { useState } from 'react';
import { Loader2 } from 'lucide-react';
import type { Translate } from '../i18n';
import { Modal } from '../Modal';
import { ErrorNote } from './ErrorNote';
import type { Manage } from './management';

// `note`: the text key of what the sign-in is, as the connection has a key or none.
interface Props { t: Translate; manage: Manage; note: string; onClose: () => void; onSignedIn: () => void }

// The password lives in this dialog's state only and is cleared after every attempt.
export function AdminLoginDialog({ t, manage, note, onClose, onSignedIn }: Props) {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [running, setRunning] = useState(false);
  const [failure, setFailure] = useState<unknown>(null);
  const ready = username !== '' && password !== '' && !running;

  const signIn = async () => {
    if (!ready) return;
    setRunning(true);
    setFailure(null);
    try {
      await manage('login', { username, password });
      setPassword('');
      onSignedIn();
      onClose();
    } catch (error) {
      setPassword('');
      setFailure(error);
    } finally {
      setRunning(false);
    }
  };

  const close = () => {
    if (!running) onClose();
  };
  return (
    <Modal
      title={t('ui.login')}
      closeLabel={t('close')}
      onClose={close}
      edited={username !== '' || password !== ''}
      footer={
        <>
          <button type="button" disabled={running} onClick={close}>{t('cancel')}</button>
          <button type="button" className="primary" disabled={!ready} onClick={() => void signIn()}>
            {running ? <Loader2 size={14} className="spinner" aria-hidden /> : null}
            {t('ui.login')}
          </button>
        </>
      }
    >
      <div className="settings-stack">
        <p className="muted">{t(note)}</p>
        <label className="field">
          <span>{t('ui.auth.username')}</span>
          <input autoComplete="off" value={username} onChange={(event) => setUsername(event.target.value)} />
        </label>
        <label className="field">
          <span>{t('ui.password')}</span>
          <input
            type="password"
            autoComplete="off"
            value={password}
            onChange={(event) => setPassword(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === 'Enter') void signIn();
            }}
          />
        </label>
        {failure ? <ErrorNote failure={failure} t={t} /> : null}
      </div>
    </Modal>
  );
}
