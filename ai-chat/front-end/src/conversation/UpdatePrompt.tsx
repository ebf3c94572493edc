import { errorText, type Translate } from '../i18n';
import { Modal } from '../Modal';

// The updater asks the program to close; its dismissal refuses.
export function UpdatePrompt({ t, error, onRefuse, onAccept }: { t: Translate; error: string; onRefuse: () => void; onAccept: () => void }) {
  return (
    <Modal
      title={t('updateQuestion')}
      closeLabel={t('cancel')}
      onClose={onRefuse}
      footer={
        <>
          <button type="button" onClick={onRefuse}>{t('stay')}</button>
          <button type="button" className="primary" onClick={onAccept}>{t('quitConfirm')}</button>
        </>
      }
    >
      <p>{t('updateHint')}</p>
      {error ? <p className="danger" role="alert">{errorText(t, error)} <code>{error}</code></p> : null}
    </Modal>
  );
}
