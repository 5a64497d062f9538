/** Reading a glossary file for "import_glossary": a JSON file as it is, a CSV file row by row. */

/** One term of an import, with the keys the core's glossary import takes. */
export interface GlossaryImportEntry {
  term: string;
  category: string;
  alt_forms: string[];
  description: string;
}

/** The forms a term is heard as, from a text of comma-separated forms: trimmed, empty ones dropped. */
export function splitForms(text: string): string[] {
  return text
    .split(",")
    .map((form) => form.trim())
    .filter((form) => form !== "");
}

/**
 * The cells of one CSV line. A cell that opens with a double quote runs to its
 * closing quote, commas included, and a doubled quote inside it stands for one;
 * a quote that is never closed takes the rest of the line. Every cell is trimmed.
 */
export function csvCells(line: string): string[] {
  const cells: string[] = [];
  let at = 0;
  for (;;) {
    while (line[at] === " " || line[at] === "\t") at += 1;
    let cell = "";
    if (line[at] === '"') {
      at += 1;
      while (at < line.length) {
        if (line[at] === '"') {
          if (line[at + 1] !== '"') {
            at += 1;
            break;
          }
          at += 1;
        }
        cell += line[at];
        at += 1;
      }
    }
    const comma = line.indexOf(",", at);
    const end = comma < 0 ? line.length : comma;
    cells.push((cell + line.slice(at, end)).trim());
    if (comma < 0) return cells;
    at = comma + 1;
  }
}

/**
 * The entries of a CSV glossary: the first line is the header and is skipped,
 * as are blank lines; then term, category, heard-as forms and description by
 * position, missing cells empty and further cells ignored. A row without a term
 * (a spreadsheet's trailing ",,,") is no entry.
 */
export function parseGlossaryCsv(text: string): GlossaryImportEntry[] {
  const entries: GlossaryImportEntry[] = [];
  for (const line of text.split("\n").slice(1)) {
    if (line.trim() === "") continue;
    const [term = "", category = "", forms = "", description = ""] = csvCells(line);
    if (term === "") continue;
    entries.push({ term, category, alt_forms: splitForms(forms), description });
  }
  return entries;
}

/**
 * What a picked file sends as `entries`: JSON unchanged, anything else read as
 * CSV. A byte-order mark that some editors write is dropped before the JSON is read. Bad JSON throws.
 */
export function readGlossaryFile(name: string, text: string): unknown {
  return name.toLowerCase().endsWith(".json") ? JSON.parse(text.replace(/^\uFEFF/, "")) : parseGlossaryCsv(text);
}
