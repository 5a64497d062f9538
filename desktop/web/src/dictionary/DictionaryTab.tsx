import { CorrectionsSection } from "./Corrections";
import { GlossarySection } from "./Glossary";

/** The Dictionary tab of the settings screen: the team's glossary above the user's own corrections. */
export function DictionaryTab() {
  return (
    <div class="vesk-settings-rows vesk-dictionary">
      <GlossarySection />
      <CorrectionsSection />
    </div>
  );
}
