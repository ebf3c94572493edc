import { useId, type RefObject } from 'react';
import { Check, Server } from 'lucide-react';
import { modelLabel } from '../helpers';
import type { Translate } from '../i18n';
import type { ModelEntry } from '../records';

// The composer's model menu; the composer gives it its keys (menuKeys).
export function ModelMenu({ t, box, models, current, onChoose, onLocalAI }: {
  t: Translate; box: RefObject<HTMLDivElement | null>; models: ModelEntry[]; current?: string; onChoose: (model: ModelEntry) => void;
  onLocalAI: () => void;
}) {
  const title = useId();
  // The menu holds its entries alone: its title names it, and the note of no model stands above it.
  return (
    <div className="menu model-menu" ref={box}>
      <p className="menu-title" id={title}>{t('chooseModel')}</p>
      {models.length === 0 ? <p className="muted">{t('noModel')}</p> : null}
      <div className="menu-items" role="menu" aria-labelledby={title}>
        {models.map((model) => {
          const detail = model.identity?.llm || model.identity?.version || model.reason || 'AI Server';
          const quantization = model.identity?.quantization;
          return (
            <button
              key={model.id}
              type="button"
              role="menuitemradio"
              aria-checked={model.id === current}
              disabled={model.can_submit === false}
              onClick={() => onChoose(model)}
            >
              <span className="model-text">
                <strong>{modelLabel(model.id)}</strong>
                <small>{quantization ? `${detail} · ${quantization}` : detail}</small>
              </span>
              {model.id === current ? <Check size={14} aria-hidden /> : null}
            </button>
          );
        })}
        <button type="button" role="menuitem" onClick={onLocalAI}>
          <Server size={14} aria-hidden /> {t('localAI')}
        </button>
      </div>
    </div>
  );
}
