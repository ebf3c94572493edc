import type { ReactNode } from 'react';
import type { Translate } from '../i18n';
import { Modal } from '../Modal';

// Asked before a dialog with unsaved edits closes: going on editing is the primary way, and the
// one the keys start on; discarding is the other.
export function DiscardPrompt({ t, children, onKeep, onDiscard }: { t: Translate; children: ReactNode; onKeep: () => void; onDiscard: () => void }) {
  return (
    <Modal
      title={t('changeUnsaved')}
      closeLabel={t('close')}
      onClose={onKeep}
      footer={
        <>
          <button type="button" onClick={onDiscard}>{t('discard')}</button>
          <button type="button" className="primary" data-autofocus onClick={onKeep}>{t('keepEditing')}</button>
        </>
      }
    >
      {children}
    </Modal>
  );
}

// The edits a prompt names as not saved yet, under the line that says what becomes of them.
export function UnsavedList({ intro, items }: { intro: string; items: string[] }) {
  return (
    <>
      <p>{intro}</p>
      <ul>
        {items.map((item) => <li key={item}>{item}</li>)}
      </ul>
    </>
  );
}
