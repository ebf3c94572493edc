import type { RefObject } from 'react';
import { Check, Server } from 'lucide-react';
import { modelLabel } from '../helpers';
import type { Translate } from '../i18n';
import type { ModelEntry } from '../records';

// The composer's model menu; the composer gives it its keys (menuKeys).
export function ModelMenu({ t, box, models, current, onChoose, onLocalAI }: {
  t: Translate; box: RefObject<HTMLDivElement | null>; models: ModelEntry[]; current?: string; onChoose: (model: ModelEntry) => void;
  onLocalAI: () => void;
}) {
  return (
    <div className="menu model-menu" role="menu" ref={box}>
      <h4>{t('chooseModel')}</h4>
      {models.length === 0 ? <p className="muted">{t('noModel')}</p> : null}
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
  );
}
