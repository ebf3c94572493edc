import { useTexts } from "./texts";

/** A refusal as the administrator reads it, with its code beneath for support. */
export function ExplainedError({ explanationKey, code }: { explanationKey: string; code: string }) {
  const { t } = useTexts();
  return (
    <div className="explained-error" role="alert">
      <p>{t(explanationKey)}</p>
      <p className="note">
        {t("updateDetails")}: <code>{code}</code>
      </p>
    </div>
  );
}
