import type { Translate } from '../i18n';
import { Modal } from '../Modal';
import type { Preview } from './useDialogs';

// An attached image shown large.
export function PreviewDialog({ preview, t, onClose }: { preview: Preview; t: Translate; onClose: () => void }) {
  return (
    <Modal title={preview.name} closeLabel={t('close')} onClose={onClose} wide>
      <img className="preview-image" src={preview.url} alt={preview.name} />
    </Modal>
  );
}
