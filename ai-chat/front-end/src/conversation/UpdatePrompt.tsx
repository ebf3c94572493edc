import { errorText, type Translate } from '../i18n';
import { Modal } from '../Modal';
import { DialogButtons } from './DialogButtons';

// The updater asks the program to close; its dismissal refuses.
export function UpdatePrompt({ t, error, onRefuse, onAccept }: { t: Translate; error: string; onRefuse: () => void; onAccept: () => void }) {
  return (
    <Modal
      title={t('updateQuestion')}
      closeLabel={t('cancel')}
      onClose={onRefuse}
      footer={<DialogButtons cancel={t('stay')} action={t('quitConfirm')} style="primary" onCancel={onRefuse} onAction={onAccept} />}
    >
      <p>{t('updateHint')}</p>
      {error ? <p className="danger" role="alert">{errorText(t, error)} <code>{error}</code></p> : null}
    </Modal>
  );
}
