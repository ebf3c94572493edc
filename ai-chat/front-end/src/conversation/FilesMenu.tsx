import { useId, type RefObject } from 'react';
import { Code, File, Image as ImageIcon } from 'lucide-react';
import { imageRefusal } from '../helpers';
import type { Translate } from '../i18n';
import type { ModelEntry, TextFormat } from '../records';

// The composer's files menu: images, then each text format the server takes; the composer gives it
// its keys (menuKeys).
export function FilesMenu({ t, box, model, formats, onPick }: {
  t: Translate; box: RefObject<HTMLDivElement | null>; model: ModelEntry | undefined; formats: TextFormat[];
  onPick: (category: string, label: string) => void;
}) {
  const noImages = imageRefusal(model);
  const noFiles = model?.attachments?.text !== 'supported';
  const title = useId();
  // The menu holds its entries alone: its title names it, and the notes stand above it.
  return (
    <div className="menu files-menu" ref={box}>
      <p className="menu-title" id={title}>{t('selectFiles')}</p>
      {/* A greyed entry says why: the chat's model does not take that kind of file. */}
      {noImages ? <p className="muted">{t(noImages)}</p> : null}
      {noFiles && formats.length ? <p className="muted">{t('noFileInput')}</p> : null}
      {formats.length === 0 ? <p className="muted">{t('fileOnly')}</p> : null}
      <div className="menu-items" role="menu" aria-labelledby={title}>
        <button
          type="button"
          role="menuitem"
          disabled={noImages !== null}
          title={noImages ? t(noImages) : undefined}
          onClick={() => onPick('image', t('attachmentImage'))}
        >
          <ImageIcon size={14} aria-hidden /> {t('attachmentImage')} <small>PNG, JPEG</small>
        </button>
        {formats.map((format) => {
          const label = format.category === 'text' ? t('attachmentText') : format.category === 'code' ? t('attachmentCode') : format.category === 'markdown' ? 'Markdown' : format.category.toUpperCase();
          const extensions = Array.isArray(format.extensions) ? format.extensions.filter((e): e is string => typeof e === 'string') : [];
          return (
            <button key={format.category} type="button" role="menuitem" disabled={noFiles} title={noFiles ? t('noFileInput') : undefined} onClick={() => onPick(format.category, label)}>
              {format.category === 'code' ? <Code size={14} aria-hidden /> : <File size={14} aria-hidden />} {label}{' '}
              <small>{extensions.map((e) => e.toUpperCase()).join(', ')}</small>
            </button>
          );
        })}
      </div>
    </div>
  );
}
