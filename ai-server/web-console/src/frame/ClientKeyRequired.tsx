import { useTexts } from "./texts";

/**
 * A request refused for want of a client key while no administrator password
 * is set: no sign-in can help, so this says what can, and leads there.
 */
export function ClientKeyRequired({ onOpenSecurity }: { onOpenSecurity: () => void }) {
  const { t } = useTexts();
  return (
    <div className="key-required" role="alert">
      <strong>{t("auth.keyRequired")}</strong>
      <p>{t("auth.keyRequiredHelp")}</p>
      <button type="button" className="button" onClick={onOpenSecurity}>
        {t("auth.openSecurity")}
      </button>
    </div>
  );
}
