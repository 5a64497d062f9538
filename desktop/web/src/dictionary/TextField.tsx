export interface TextFieldProps {
  /** Shown while the field is empty, and its accessible name. */
  label: string;
  value: string;
  onValue(value: string): void;
  onEnter?(): void;
}

// Set as the attribute: engines that know `autocorrect` only as a boolean property
// would read the text "off" as true, and those without the property would drop it.
function withoutAutocorrect(input: HTMLInputElement | null) {
  input?.setAttribute("autocorrect", "off");
}

/**
 * A field of the Dictionary tab. Terms and corrections are taken as typed, so the
 * web view neither corrects, capitalises nor underlines them.
 */
export function TextField({ label, value, onValue, onEnter }: TextFieldProps) {
  return (
    <input
      type="text"
      class="vesk-dictionary-field"
      placeholder={label}
      aria-label={label}
      value={value}
      ref={withoutAutocorrect}
      autocomplete="off"
      autocapitalize="off"
      spellcheck={false}
      onInput={(event) => onValue(event.currentTarget.value)}
      onKeyDown={(event) => {
        // Enter that confirms an input method's composition is the method's own.
        if (event.key !== "Enter" || event.isComposing || onEnter === undefined) return;
        event.preventDefault();
        onEnter();
      }}
    />
  );
}
