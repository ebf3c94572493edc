import type { Translate } from '../i18n';
import { Modal } from '../Modal';
import { DialogButtons } from './DialogButtons';
import type { Rename } from './useDialogs';

// A chat's new title; saved as typed, once it is not blank.
export function RenameDialog({ rename, t, onChange, onClose, onRename }: {
  rename: Rename; t: Translate; onChange: (rename: Rename) => void; onClose: () => void; onRename: (rename: Rename) => void;
}) {
  const submit = () => {
    onClose();
    onRename(rename);
  };
  return (
    <Modal
      title={t('rename')}
      closeLabel={t('close')}
      onClose={onClose}
      edited={rename.text !== rename.chat.title}
      footer={<DialogButtons cancel={t('cancel')} action={t('save')} style="primary" disabled={rename.text.trim() === ''} onCancel={onClose} onAction={submit} />}
    >
      <label className="field">
        {t('ui.name')}
        <input
          maxLength={100}
          value={rename.text}
          onChange={(event) => onChange({ ...rename, text: event.target.value })}
          onKeyDown={(event) => {
            if (event.key === 'Enter' && rename.text.trim() !== '') {
              event.preventDefault();
              submit();
            }
          }}
        />
      </label>
    </Modal>
  );
}
