import { useState } from "react";
import { availableLanguages, dictionaries, storedLanguageChoice, storeLanguageChoice, useTexts } from "../../frame/texts";

export function GeneralSettings() {
  const { t } = useTexts();
  const [choice, setChoice] = useState(storedLanguageChoice);
  return (
    <section className="screen card settings-general">
      <h2>{t("settings.tab.general")}</h2>
      <label>
        <span>{t("language")}</span>
        <select
          value={choice}
          onChange={(event) => {
            setChoice(event.target.value);
            storeLanguageChoice(event.target.value);
          }}
        >
          <option value="auto">{t("languageAuto")}</option>
          {availableLanguages().map((code) => (
            <option key={code} value={code}>
              {dictionaries[code]!.localeName}
            </option>
          ))}
        </select>
      </label>
      <p className="help">{t("languageHelp")}</p>
    </section>
  );
}
