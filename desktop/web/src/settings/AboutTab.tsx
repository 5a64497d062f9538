import type { ComponentType } from "preact";
import { useCore } from "../core/context";
import { k_pricing_url } from "../windows/MainWindow";
import { k_running_version } from "../update/notes";
import { UpdateSection } from "../update/UpdateSection";
import { VersionNotes } from "../update/VersionNotes";
import { SettingRow } from "./controls";

/** The running version, the one the release notes are carried for. */
export const k_version = k_running_version;
export const k_privacy_url = "https://vesk.app/privacy";
export const k_terms_url = "https://vesk.app/terms";

/** Sections shown between the version and the links, each without props. */
export const k_about_sections: ReadonlyArray<ComponentType> = [VersionNotes, UpdateSection];

export function AboutTab() {
  const core = useCore();
  const open = (url: string) => core.invoke("openUrl", { url }).catch(() => {});
  const links = [
    { label: "Logs", run: () => core.invoke("openLogDir").catch(() => {}) },
    // The feedback dialog listens for this navigation itself, wherever it comes from.
    { label: "Send feedback", run: () => core.emit("navigate", "feedback").catch(() => {}) },
    { label: "Pricing", run: () => open(k_pricing_url) },
    { label: "Privacy", run: () => open(k_privacy_url) },
    { label: "Terms", run: () => open(k_terms_url) },
  ];
  return (
    <div class="vesk-settings-rows">
      <SettingRow label="Version">
        <span class="vesk-version font-mono">{k_version}</span>
      </SettingRow>
      {k_about_sections.map((Section, index) => (
        <Section key={index} />
      ))}
      <nav class="vesk-about-links" aria-label="Links">
        {links.map((link) => (
          <button key={link.label} type="button" class="vesk-btn vesk-btn-link" onClick={() => void link.run()}>
            {link.label}
          </button>
        ))}
      </nav>
    </div>
  );
}
