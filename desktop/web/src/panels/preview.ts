// The translation preview's texts.

export interface PreviewTexts {
  source: string;
  translation: string;
}

export const k_empty_preview: PreviewTexts = { source: "", translation: "" };

/** get_translate_preview answers [source, translation] or null. */
export function parsePreview(answer: unknown): PreviewTexts {
  if (!Array.isArray(answer) || answer.length !== 2) return k_empty_preview;
  const [source, translation] = answer;
  if (typeof source !== "string" || typeof translation !== "string") return k_empty_preview;
  return { source, translation };
}

export const k_copy = "Copy";
export const k_copied = "Copied ✓";
export const k_copied_ms = 1500;
