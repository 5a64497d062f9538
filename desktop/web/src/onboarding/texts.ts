/** Onboarding's fixed texts and the maker's addresses it opens. */

import type { OnboardingReason } from "../main/shell";

export const k_support_address = "support@vesk.app";
export const k_support_url = `mailto:${k_support_address}`;
export const k_site_label = "vesk.app";

/** The heading lines of the welcome screen by why onboarding shows. */
export const k_welcome_heading: Readonly<Record<OnboardingReason, readonly string[]>> = {
  first: ["Hold a key,", "speak, release."],
  again: ["Please sign in again."],
  out: ["You're signed out."],
  deleted: ["Your Vesk account was deleted."],
  deleted_pending: ["Your Vesk account was deleted."],
  migrate: ["Vesk now needs", "a free account."],
};

export function welcomeLead(reason: OnboardingReason): string {
  switch (reason) {
    case "first":
      return "Clean, punctuated text appears wherever your cursor is. Sign in first, then about two minutes of setup.";
    case "again":
      return "Your session ended. Sign in to keep dictating; your settings and dictionary stay as they are.";
    case "out":
      return "Sign in to dictate again. Your settings and dictionary stay as they are.";
    case "deleted":
    case "deleted_pending":
      return (
        "Your transcripts, recordings, meetings and account settings are gone from Vesk's server, and your history, recordings and meetings from this computer. " +
        (reason === "deleted_pending" ? "Your sign-in is removed within the hour." : "Your sign-in is removed too.") +
        " This computer's settings and dictionary stay. To use Vesk again, create a new account."
      );
    case "migrate":
      return "Sign in once to keep dictating. Your settings and dictionary stay as they are. Free includes 1,000 words a month.";
  }
}

export interface FailedTexts {
  heading: string;
  lead: string;
}

export function failedTexts(kind: string): FailedTexts {
  const heading =
    kind === "update_required"
      ? "This Vesk is too old to sign in."
      : kind === "expired"
        ? "That sign-in link expired."
        : "That sign-in didn't finish.";
  switch (kind) {
    case "update_required":
      return { heading, lead: `Download the current Vesk from ${k_site_label}, then sign in there.` };
    case "expired":
      return { heading, lead: "Links last ten minutes. Start again; if you're still signed in on the web it takes a few seconds." };
    case "denied":
      return { heading, lead: "The sign-in was refused for this Mac. Start again from here." };
    default:
      return {
        heading,
        lead: `Plinox answered in a way Vesk didn't expect. Start again; if it keeps happening, write to ${k_support_address}.`,
      };
  }
}
