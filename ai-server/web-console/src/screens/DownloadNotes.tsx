import { useTexts } from "../frame/texts";
import { durationText, installEnd, retryNote } from "./catalog";
import type { Operation } from "./models";

/**
 * What an installation says besides its phase and bytes, on its card and in the catalog's dialog:
 * that a restart of the server resumed it, which attempt comes after a failure, when and why, and
 * (on a card) why one a stop of the server cut short waits for a Retry. Nothing else shows here.
 */
export function DownloadNotes({ operation, ended = false }: { operation: Operation; ended?: boolean }) {
  const texts = useTexts();
  const { t } = texts;
  const note = retryNote(operation, Date.now() / 1000);
  const running = operation.status === "running";
  const end = ended && !running ? installEnd(operation) : null;
  if (!note && !(running && typeof operation.resumed_at === "number") && !end?.key) return null;
  return (
    <div className="download-notes">
      {running && typeof operation.resumed_at === "number" && <p className="help">{t("mc.resumedAfterRestart")}</p>}
      {note && (
        <p className="retry-note">
          {t(note.key, {
            attempt: texts.number(note.attempt),
            attempts: texts.number(note.attempts),
            time: durationText(note.seconds, (n) => texts.number(n)),
          })}{" "}
          {t(note.reasonKey, { status: note.status ?? "" })} <code>{note.code}</code>
        </p>
      )}
      {end?.key && <p className="help">{t(end.key)}</p>}
    </div>
  );
}
