import { useTexts } from "./texts";

/** A refusal as the administrator reads it, with its code beneath for support. */
export function ExplainedError({ explanationKey, code, values }: { explanationKey: string; code: string; values?: Record<string, string> }) {
  const { t } = useTexts();
  return (
    <div className="explained-error" role="alert">
      <p>{t(explanationKey, values)}</p>
      <p className="note">
        {t("updateDetails")}: <code>{code}</code>
      </p>
    </div>
  );
}
