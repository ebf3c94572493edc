import { File, Image as ImageIcon, X } from 'lucide-react';
import { formatSize } from '../helpers';
import type { Translate } from '../i18n';
import type { AttachmentInfo } from '../records';

// What a chip can do: show an image large, and take a file off the draft.
export interface ChipActions {
  t: Translate;
  language: string;
  showPreview: (chatId: string, messageId: string | null, file: AttachmentInfo) => void;
  removeAttachment: (chatId: string, file: AttachmentInfo) => void;
}

// The files of a sent message (`messageId`), or of the draft (none), which alone can be removed.
export function AttachmentChips({ files, chatId, messageId, actions }: {
  files: AttachmentInfo[]; chatId: string; messageId: string | null; actions: ChipActions;
}) {
  return (
    <div className="chips">
      {files.map((file) => (
        <AttachmentChip key={file.id} file={file} chatId={chatId} messageId={messageId} actions={actions} />
      ))}
    </div>
  );
}

function AttachmentChip({ file, chatId, messageId, actions }: {
  file: AttachmentInfo; chatId: string; messageId: string | null; actions: ChipActions;
}) {
  const { t, language, showPreview, removeAttachment } = actions;
  const face = (
    <>
      {file.kind === 'image' ? <ImageIcon size={14} aria-hidden /> : <File size={14} aria-hidden />}
      <span className="chip-name">{file.name}</span>
      <span className="chip-size">{formatSize(file.bytes, language)}</span>
    </>
  );
  return (
    <span className="chip">
      {/* Only an image opens anything: a file's name and size are no control. */}
      {file.kind === 'image' ? (
        <button type="button" className="chip-main" aria-label={`${t('preview')}: ${file.name}`} onClick={() => showPreview(chatId, messageId, file)}>
          {face}
        </button>
      ) : (
        <span className="chip-main">{face}</span>
      )}
      {messageId === null ? (
        <button
          type="button"
          className="chip-remove"
          aria-label={`${t('removeAttachment')}: ${file.name}`}
          onClick={() => removeAttachment(chatId, file)}
        >
          <X size={12} aria-hidden />
        </button>
      ) : null}
    </span>
  );
}
