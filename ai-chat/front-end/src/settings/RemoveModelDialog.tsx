import { useState } from 'react';
import type { Translate } from '../i18n';
import { Modal } from '../Modal';
import { ErrorNote } from './ErrorNote';
import type { InstalledEntry, Manage } from './management';

interface Props { t: Translate; manage: Manage; model: InstalledEntry; onClose: () => void; onRemoved: () => void }

export function RemoveModelDialog({ t, manage, model, onClose, onRemoved }: Props) {
  const [running, setRunning] = useState(false);
  const [failure, setFailure] = useState<unknown>(null);

  const remove = async () => {
    setRunning(true);
    setFailure(null);
    try {
      const reply = await manage<{ removed?: unknown }>('remove_model', { model: model.id });
      if (reply?.removed !== true) throw { code: 'INVALID_SERVER_RESPONSE' };
      onRemoved();
    } catch (error) {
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
      title={t('ui.confirmRemove')}
      closeLabel={t('close')}
      onClose={close}
      footer={
        <>
          <button type="button" disabled={running} onClick={close}>{t('cancel')}</button>
          <button type="button" className="danger" disabled={running} onClick={() => void remove()}>{t('ui.remove')}</button>
        </>
      }
    >
      <div className="settings-stack">
        <p className="notice">{t('serverShared')}</p>
        <strong>{`${model.name ?? model.id} · ${model.version ?? ''}`}</strong>
        <span>{`${model.id} · ${model.model_info?.quantization ?? '—'}`}</span>
        {failure ? <ErrorNote failure={failure} t={t} /> : null}
      </div>
    </Modal>
  );
}
