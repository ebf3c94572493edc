import type { Dispatch, KeyboardEvent as ReactKeyboardEvent, RefObject, SetStateAction } from 'react';
import { useRef, useState } from 'react';
import { ArrowUp, Check, ChevronDown, Clock, Loader2, Paperclip, Square, X } from 'lucide-react';
import { acceptedTypes, modelLabel, type KeyNeed, type ShownError } from '../helpers';
import { errorText, modelContext, overflowsContext, overflowText, refusalText, type Translate } from '../i18n';
import type { AttachmentInfo, ModelEntry, TextFormat } from '../records';
import { AttachmentChips, type ChipActions } from './AttachmentChip';
import { FilesMenu } from './FilesMenu';
import { menuKeys } from './menuKeys';
import { ModelMenu } from './ModelMenu';
import type { Menu } from './useMenus';
import type { Conversation } from './useOpenConversation';

export interface ComposerProps {
  // A short notice ("Copied"), said beside the hint under the composer.
  notice?: string | null;
  t: Translate;
  chips: ChipActions;
  conversation: Conversation | null;
  models: ModelEntry[];
  currentModel: ModelEntry | undefined;
  formats: TextFormat[];
  loading: boolean;
  hasConnection: boolean;
  busy: boolean;
  bindingChanged: boolean;
  // Why the connection has no key, when it has none and needs one.
  keyNeed: KeyNeed | null;
  askingKeyring: boolean;
  onAskKeyring: () => void;
  error: ShownError | null;
  dragging: boolean;
  draft: string;
  sending: boolean;
  // Messages entered while an answer comes, sent one by one as each answer ends; held back by a Stop.
  waiting: string[];
  held: boolean;
  menu: Menu;
  area: RefObject<HTMLDivElement | null>;
  textArea: RefObject<HTMLTextAreaElement | null>;
  onDraft: (text: string) => void;
  onSend: () => void;
  onTakeBack: (index: number) => void;
  // A plain Stop holds back what waits; with `send`, it goes as the answer ends.
  onStop: (chatId: string, send?: boolean) => void;
  onSendHeld: () => void;
  onMenu: Dispatch<SetStateAction<Menu>>;
  onChooseModel: (model: ModelEntry) => void;
  onPickFiles: (category: string, label: string) => void;
  onLocalAI: () => void;
  onChangeConnection: () => void;
  onCopyChat: () => void;
  onDismissError: () => void;
}

// The composer area: its notices and error note, the text area, attachments, model choice and send or stop.
export function Composer(props: ComposerProps) {
  const { t, conversation, currentModel, loading, hasConnection, busy, bindingChanged, draft, sending, menu, onMenu } = props;
  // Typing goes on while an answer comes or a message is on its way: only the sending waits.
  const textDisabled = loading || !hasConnection || bindingChanged;
  const fileDisabled = loading || !conversation || busy || bindingChanged || !currentModel;
  const modelDisabled = loading || busy || bindingChanged;
  // A file that cannot fit the model's context holds the message back until it is removed or the
  // model changes; its note says why.
  const context = modelContext(currentModel);
  const overflowing = conversation && context !== null ? conversation.attachments.filter((file) => overflowsContext(file, context)) : [];
  const sendDisabled =
    loading || !conversation || bindingChanged || (draft.trim() === '' && conversation.attachments.length === 0) ||
    !currentModel || currentModel.can_submit === false || overflowing.length > 0;

  // Enter with a message but no model to take it says so, and where one is chosen.
  const [modelWanted, setModelWanted] = useState(false);
  const noModel = !currentModel || currentModel.can_submit === false;
  function onKey(event: ReactKeyboardEvent<HTMLTextAreaElement>) {
    if (event.key !== 'Enter' || event.shiftKey || event.nativeEvent.isComposing) return;
    event.preventDefault();
    if (!sendDisabled) props.onSend();
    else if (noModel && draft.trim() !== '') setModelWanted(true);
  }

  // The open menu and the button that opened it, whose keys go round the menu.
  const menuBox = useRef<HTMLDivElement>(null);
  const filesButton = useRef<HTMLButtonElement>(null);
  const modelButton = useRef<HTMLButtonElement>(null);
  const modelName = conversation?.chat.model ? modelLabel(conversation.chat.model) : t('chooseModel');
  return (
    <div className="composer-area" ref={props.area}>
      <ComposerNotes {...props} overflowing={overflowing} />
      {modelWanted && noModel ? (
        // The picker offers a model only where the server has one that answers; else Local AI says how to add one.
        props.models.some((model) => model.can_submit !== false) ? (
          <Notice text={t('chooseModelToSend')} action={t('chooseModel')} onAction={() => onMenu('model')} />
        ) : (
          <Notice text={t('noModelToSend')} action={t('localAI')} onAction={props.onLocalAI} />
        )
      ) : null}
      {props.waiting.length && conversation ? (
        <Waiting t={t} texts={props.waiting} held={props.held} onStop={() => props.onStop(conversation.chat.id, true)} onSend={props.onSendHeld} onTakeBack={props.onTakeBack} />
      ) : null}
      <div className="composer" onKeyDown={menu ? (event) => menuKeys(event, menuBox.current, (menu === 'files' ? filesButton : modelButton).current) : undefined}>
        {props.dragging ? (
          <div className="drop-overlay">
            <Paperclip size={20} aria-hidden /> {t('dropFiles')}
          </div>
        ) : null}
        {conversation?.attachments.length ? (
          <AttachmentChips files={conversation.attachments} chatId={conversation.chat.id} messageId={null} actions={props.chips} />
        ) : null}
        <textarea
          ref={props.textArea}
          rows={2}
          value={draft}
          placeholder={t('placeholder')}
          aria-label={t('ui.prompt')}
          data-keys-home
          disabled={textDisabled}
          onChange={(event) => props.onDraft(event.target.value)}
          onKeyDown={onKey}
        />
        <div className="controls">
          <button type="button" ref={filesButton} className="icon-button" aria-label={t('selectFiles')} title={t('selectFiles')} disabled={fileDisabled} onClick={() => onMenu((m) => (m === 'files' ? null : 'files'))}>
            <Paperclip size={16} aria-hidden />
          </button>
          <button type="button" ref={modelButton} className="model-button" aria-label={`${t('model')}: ${modelName}`} disabled={modelDisabled} onClick={() => onMenu((m) => (m === 'model' ? null : 'model'))}>
            {modelName} <ChevronDown size={14} aria-hidden />
          </button>
          <span className="spacer" />
          {busy ? (
            <button type="button" className="send" aria-label={t('stop')} data-tip={t('stop')} onClick={() => conversation && props.onStop(conversation.chat.id)}>
              <Square size={14} aria-hidden />
            </button>
          ) : (
            <button type="button" className="send" aria-label={t('send')} data-tip={t('send')} disabled={sendDisabled}
              aria-describedby={overflowing.length ? overflowing.map((file) => `overflow-${file.id}`).join(' ') : undefined} onClick={props.onSend}>
              {sending ? <Loader2 size={16} className="spinner" aria-hidden /> : <ArrowUp size={16} aria-hidden />}
            </button>
          )}
        </div>
        {menu === 'model' ? (
          <ModelMenu t={t} box={menuBox} models={props.models} current={conversation?.chat.model} onChoose={props.onChooseModel} onLocalAI={props.onLocalAI} />
        ) : null}
        {menu === 'files' && conversation ? <FilesMenu t={t} box={menuBox} model={currentModel} formats={props.formats} onPick={props.onPickFiles} /> : null}
      </div>
      <div className="help-row">
        <p className="help-line muted">{t('shortcuts')}</p>
        {props.notice ? (
          <span className="toast" role="status">
            <Check size={14} aria-hidden /> {props.notice}
          </span>
        ) : null}
      </div>
    </div>
  );
}

// Above the composer: why it is closed, the last failure, and each attached file too large for the model.
function ComposerNotes(props: ComposerProps & { overflowing: AttachmentInfo[] }) {
  const { t, chips, conversation, currentModel, formats, bindingChanged, keyNeed, error, overflowing, onCopyChat, onChangeConnection, onDismissError } = props;
  const context = modelContext(currentModel);
  return (
    <>
      {conversation && context !== null
        ? overflowing.map((file) => (
            <Notice key={file.id} id={`overflow-${file.id}`} text={`${overflowText(t, file, modelLabel(conversation.chat.model), context, chips.language)} ${t('overflowHeld')}`}
              action={t('removeAttachment')} onAction={() => chips.removeAttachment(conversation.chat.id, file)} />
          ))
        : null}
      {bindingChanged ? <Notice text={t('bindingChanged')} action={t('bindingCopy')} onAction={onCopyChat} /> : null}
      {keyNeed ? (
        <Notice
          text={t(keyNeed.notice)}
          action={t(keyNeed.action)}
          busy={keyNeed.askKeyring && props.askingKeyring}
          onAction={keyNeed.askKeyring ? props.onAskKeyring : onChangeConnection}
        />
      ) : null}
      {error ? (
        <div className="error-note" role="alert">
          <span>{refusalText(t, error, chips.language, acceptedTypes(currentModel, formats)) ?? errorText(t, error.code)}</span>
          <button type="button" className="icon-button" aria-label={t('close')} title={t('close')} onClick={onDismissError}>
            <X size={14} aria-hidden />
          </button>
          <details>
            <summary>{t('details')}</summary>
            <code>{error.code}</code>
          </details>
        </div>
      ) : null}
    </>
  );
}

// The messages waiting for the running answer to end, with the way to stop it and send at once;
// after a plain Stop, the messages it held back, with the way to send them.
function Waiting({ t, texts, held, onStop, onSend, onTakeBack }: {
  t: Translate; texts: string[]; held: boolean; onStop: () => void; onSend: () => void; onTakeBack: (index: number) => void;
}) {
  const title = t(held ? 'heldTitle' : 'waitingTitle');
  return (
    <section className="notice waiting" aria-label={title}>
      <p className="waiting-title" role="status">
        <Clock size={14} aria-hidden /> {title}
      </p>
      <ol>
        {texts.map((text, index) => (
          <li key={index}>
            <span className="waiting-text">{text}</span>
            <button type="button" className="link-button" aria-label={`${t('takeBack')}: ${text}`} onClick={() => onTakeBack(index)}>
              {t('takeBack')}
            </button>
          </li>
        ))}
      </ol>
      {held ? (
        <button type="button" onClick={onSend}>
          <ArrowUp size={12} aria-hidden /> {t('sendHeld')}
        </button>
      ) : (
        <button type="button" onClick={onStop}>
          <Square size={12} aria-hidden /> {t('stopAndSend')}
        </button>
      )}
    </section>
  );
}

function Notice({ id, text, action, busy, onAction }: { id?: string; text: string; action: string; busy?: boolean; onAction: () => void }) {
  return (
    <div className="notice" id={id}>
      {text}
      <button type="button" disabled={busy} onClick={onAction}>
        {busy ? <Loader2 size={14} className="spinner" aria-hidden /> : null}
        {action}
      </button>
    </div>
  );
}
