/** The consent notes a user pastes into the meeting chat, by the language of the note. */
export type ChatNoteLanguage = "en" | "de";

export const k_chat_notes: Readonly<Record<ChatNoteLanguage, string>> = {
  en: "Hi all, I'm taking notes with Vesk: this call is recorded on my computer and turned into text in the EU. Tell me if you'd rather I didn't.",
  de: "Hallo zusammen, ich schreibe mit Vesk mit: Das Gespräch wird auf meinem Rechner aufgenommen und in der EU in Text umgewandelt. Sagt Bescheid, wenn ihr das nicht möchtet.",
};
