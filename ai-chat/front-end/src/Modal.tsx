import { useEffect, useRef, type ReactNode } from 'react';
import { X } from 'lucide-react';

export interface ModalProps {
  title: ReactNode;
  closeLabel: string;
  onClose: () => void;
  children: ReactNode;
  footer?: ReactNode;
  wide?: boolean;
  className?: string;
}

export function Modal({ title, closeLabel, onClose, children, footer, wide, className }: ModalProps) {
  const dialog = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const element = dialog.current;
    if (element && !element.open) element.showModal();
    return () => element?.close();
  }, []);
  const classes = ['modal', ...(wide ? ['wide'] : []), ...(className ? [className] : [])].join(' ');
  return (
    <dialog
      ref={dialog}
      className={classes}
      // Escape closes the top dialog alone: the key goes no further (React would pass it on to the
      // dialogs around this one), and its default is suppressed, so that the browser's own close,
      // which it need not let the page refuse, never comes.
      onKeyDown={(event) => {
        if (event.key !== 'Escape' || event.nativeEvent.isComposing) return;
        event.preventDefault();
        event.stopPropagation();
        onClose();
      }}
      // Any other request to close (Escape with the focus outside the dialog) reaches the dialog
      // as a cancel, which React passes on too: each dialog acts on its own.
      onCancel={(event) => {
        if (event.target !== dialog.current) return;
        event.preventDefault();
        onClose();
      }}
      onMouseDown={(event) => {
        if (event.target === dialog.current) onClose();
      }}
    >
      <div className="modal-box">
        <header className="modal-head">
          <h2>{title}</h2>
          <button type="button" className="icon-button" aria-label={closeLabel} title={closeLabel} onClick={onClose}>
            <X size={16} aria-hidden />
          </button>
        </header>
        <div className="modal-body">{children}</div>
        {footer ? <footer className="modal-foot">{footer}</footer> : null}
      </div>
    </dialog>
  );
}
