import type { ChipColour } from "./model";

export interface SpeakerChipProps {
  name: string;
  colour: ChipColour;
}

/** A speaker's name as a small label in the channel's colour; long names are cut, so the tooltip holds it whole. */
export function SpeakerChip({ name, colour }: SpeakerChipProps) {
  return (
    <span class={`mt-chip ${colour}`} title={name}>
      {name}
    </span>
  );
}
