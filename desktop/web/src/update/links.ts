import type { Core } from "../core/channel";

/** The maker's pages the update screens open. */
export const k_changelog_url = "https://vesk.app/changelog";
export const k_download_url = "https://vesk.app/download";
/** The download page as it is written on the link. */
export const k_download_label = "vesk.app/download";

/** Opens a page in the browser; a failure goes to `failed` with its text. */
export function openPage(core: Core, url: string, failed: (error: string) => void): void {
  core.invoke("openUrl", { url }).catch((error: unknown) => failed(String(error)));
}
