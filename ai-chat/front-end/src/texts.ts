import cs from '../locales/cs.json';
import da from '../locales/da.json';
import de from '../locales/de.json';
import en from '../locales/en.json';
import es from '../locales/es.json';
import fr from '../locales/fr.json';
import hr from '../locales/hr.json';
import it from '../locales/it.json';
import lt from '../locales/lt.json';
import nl from '../locales/nl.json';
import pl from '../locales/pl.json';
import pt from '../locales/pt.json';
import ro from '../locales/ro.json';
import sv from '../locales/sv.json';
import sharedTexts from '@shared-texts';
import { makeTranslator, type Dictionaries, type Translate } from './i18n';

export const chatDictionaries: Dictionaries = { cs, da, de, en, es, fr, hr, it, lt, nl, pl, pt, ro, sv };
export const sharedDictionaries: Dictionaries = sharedTexts as Dictionaries;

export function translatorFor(language: string): Translate {
  return makeTranslator(language, chatDictionaries, sharedDictionaries);
}
