export type Theme = "day" | "night" | "auto";

export const k_default_theme: Theme = "day";

export function parseTheme(value: unknown): Theme | undefined {
  return value === "day" || value === "night" || value === "auto" ? value : undefined;
}

export function applyTheme(root: HTMLElement, theme: Theme): void {
  root.dataset.theme = theme;
}

/**
 * Combines the stored theme (the answer of get_theme) with "theme-changed" events.
 * An event is newer than any answer still on its way, so once one has arrived a
 * late answer is not allowed to undo it.
 */
export function createThemeFollower(apply: (theme: Theme) => void) {
  let changedByEvent = false;
  apply(k_default_theme);
  return {
    stored(answer: unknown): void {
      const theme = parseTheme(answer);
      if (theme !== undefined && !changedByEvent) apply(theme);
    },
    changed(payload: unknown): void {
      const theme = parseTheme(payload);
      if (theme === undefined) return;
      changedByEvent = true;
      apply(theme);
    },
  };
}
