import { webSiteLink } from "./api";
import { useTexts } from "./texts";

export function WebSiteLink() {
  const { language, t } = useTexts();
  const link = webSiteLink(language);
  if (!link) return null;
  return (
    <span className="website-link">
      <a href={link.href} target="_blank" rel="noreferrer noopener">
        {t("website")} ↗
      </a>
      {link.englishNote && <span className="note">{t("auth.englishPage")}</span>}
    </span>
  );
}
