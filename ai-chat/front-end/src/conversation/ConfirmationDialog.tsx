import type { ReactNode } from 'react';
import type { Translate } from '../i18n';
import { Modal } from '../Modal';
import { DialogButtons } from './DialogButtons';
import type { Confirmation } from './useDialogs';

// The question before an action that cannot be taken back, or that leaves the program; `children`
// say what else it ends.
export function ConfirmationDialog({ confirmation, t, onDismiss, onConfirm, children }: {
  confirmation: Confirmation; t: Translate; onDismiss: () => void; onConfirm: (confirmation: Confirmation) => void; children?: ReactNode;
}) {
  const table = {
    quit: ['quitQuestion', <p key="b">{t('quitHint')}</p>, 'stay', 'quitConfirm', 'primary'],
    clear: ['clearQuestion', <p key="b">{t('clearHint')}</p>, 'cancel', 'delete', 'danger'],
    copy: ['connectionMismatch', <p key="b">{t('bindingWarning')}</p>, 'cancel', 'bindingCopy', 'primary'],
    external: [
      'confirmExternal',
      <p key="b">{t('confirmExternal')} <code>{confirmation.type === 'external' ? confirmation.url : ''}</code></p>,
      'cancel', 'openLink', 'primary',
    ],
    delete: [
      'deleteQuestion',
      <p key="b">{t('deleteHint')} <strong>{confirmation.type === 'delete' ? confirmation.chat.title || t('newChat') : ''}</strong></p>,
      'cancel', 'delete', 'danger',
    ],
  } as const;
  const [title, body, cancel, action, style] = table[confirmation.type];
  return (
    <Modal
      title={t(title)}
      closeLabel={t('close')}
      onClose={onDismiss}
      footer={<DialogButtons cancel={t(cancel)} action={t(action)} style={style} onCancel={onDismiss} onAction={() => onConfirm(confirmation)} />}
    >
      {body}
      {children}
    </Modal>
  );
}
