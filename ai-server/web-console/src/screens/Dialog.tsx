import { useEffect, useRef, type ReactNode } from "react";
import { X } from "lucide-react";
import { useTexts } from "../frame/texts";

/** A modal dialog; Escape and the close button close it unless `locked`. */
export function Dialog({ title, subtitle, locked, onClose, children, className }: {
  title: string;
  subtitle?: string;
  locked: boolean;
  onClose: () => void;
  children: ReactNode;
  className?: string;
}) {
  const { t } = useTexts();
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    if (locked) return;
    const onKey = (event: KeyboardEvent) => event.key === "Escape" && close.current();
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [locked]);
  return (
    <div className="dialog-backdrop">
      <div className={`dialog wide ${className ?? ""}`} role="dialog" aria-modal="true" aria-labelledby="dialog-title" aria-busy={locked}>
        <header className="dialog-head">
          <div>
            <h2 id="dialog-title">{title}</h2>
            {subtitle && <p className="help">{subtitle}</p>}
          </div>
          <button type="button" className="icon-button" aria-label={t("mc.close")} disabled={locked} onClick={onClose}>
            <X size={18} aria-hidden />
          </button>
        </header>
        {children}
      </div>
    </div>
  );
}
