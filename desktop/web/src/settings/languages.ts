/**
 * The languages Vesk knows by code, with their English names, and the short list
 * of the translation controls. The settings screen and the meetings screens both
 * read them from here.
 */

const k_language_names: ReadonlyMap<string, string> = new Map([
  ["af", "Afrikaans"], ["am", "Amharic"], ["ar", "Arabic"], ["as", "Assamese"], ["az", "Azerbaijani"],
  ["ba", "Bashkir"], ["be", "Belarusian"], ["bg", "Bulgarian"], ["bn", "Bengali"], ["bo", "Tibetan"],
  ["br", "Breton"], ["bs", "Bosnian"], ["ca", "Catalan"], ["cs", "Czech"], ["cy", "Welsh"],
  ["da", "Danish"], ["de", "German"], ["el", "Greek"], ["en", "English"], ["es", "Spanish"],
  ["et", "Estonian"], ["eu", "Basque"], ["fa", "Persian"], ["fi", "Finnish"], ["fo", "Faroese"],
  ["fr", "French"], ["gl", "Galician"], ["gu", "Gujarati"], ["ha", "Hausa"], ["haw", "Hawaiian"],
  ["he", "Hebrew"], ["hi", "Hindi"], ["hr", "Croatian"], ["ht", "Haitian Creole"], ["hu", "Hungarian"],
  ["hy", "Armenian"], ["id", "Indonesian"], ["is", "Icelandic"], ["it", "Italian"], ["ja", "Japanese"],
  ["jw", "Javanese"], ["ka", "Georgian"], ["kk", "Kazakh"], ["km", "Khmer"], ["kn", "Kannada"],
  ["ko", "Korean"], ["la", "Latin"], ["lb", "Luxembourgish"], ["ln", "Lingala"], ["lo", "Lao"],
  ["lt", "Lithuanian"], ["lv", "Latvian"], ["mg", "Malagasy"], ["mi", "Maori"], ["mk", "Macedonian"],
  ["ml", "Malayalam"], ["mn", "Mongolian"], ["mr", "Marathi"], ["ms", "Malay"], ["mt", "Maltese"],
  ["my", "Burmese"], ["ne", "Nepali"], ["nl", "Dutch"], ["nn", "Norwegian Nynorsk"], ["no", "Norwegian"],
  ["oc", "Occitan"], ["pa", "Punjabi"], ["pl", "Polish"], ["ps", "Pashto"], ["pt", "Portuguese"],
  ["ro", "Romanian"], ["ru", "Russian"], ["sa", "Sanskrit"], ["sd", "Sindhi"], ["si", "Sinhala"],
  ["sk", "Slovak"], ["sl", "Slovenian"], ["sn", "Shona"], ["so", "Somali"], ["sq", "Albanian"],
  ["sr", "Serbian"], ["su", "Sundanese"], ["sv", "Swedish"], ["sw", "Swahili"], ["ta", "Tamil"],
  ["te", "Telugu"], ["tg", "Tajik"], ["th", "Thai"], ["tk", "Turkmen"], ["tl", "Tagalog"],
  ["tr", "Turkish"], ["tt", "Tatar"], ["uk", "Ukrainian"], ["ur", "Urdu"], ["uz", "Uzbek"],
  ["vi", "Vietnamese"], ["yi", "Yiddish"], ["yo", "Yoruba"], ["yue", "Cantonese"], ["zh", "Chinese"],
]);

export interface Language {
  code: string;
  name: string;
}

/** Every known language, sorted by its English name. */
export const k_languages: readonly Language[] = [...k_language_names]
  .map(([code, name]) => ({ code, name }))
  .sort((a, b) => a.name.localeCompare(b.name, "en"));

export function isKnownLanguage(code: string): boolean {
  return k_language_names.has(code);
}

/** The English name of a code; a code without an entry shows as itself. */
export function languageName(code: string): string {
  return k_language_names.get(code) ?? code;
}

/** The translation controls' languages; their English names are what is stored and sent. */
export const k_translation_languages: readonly string[] = [
  "English", "German", "French", "Spanish", "Italian", "Portuguese", "Dutch",
  "Japanese", "Korean", "Chinese", "Hindi", "Arabic", "Russian",
];
