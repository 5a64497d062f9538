import type { ComponentType } from "preact";
import { FeedbackButton } from "../feedback/FeedbackButton";
import { FeedbackDialog } from "../feedback/FeedbackDialog";
import { MeetingsScreen } from "../meetings/MeetingsScreen";
import { Onboarding } from "../onboarding/Onboarding";
import { SettingsScreen } from "../settings/SettingsScreen";
import { ExitConfirm } from "../update/ExitConfirm";
import type { OnboardingUpdateOffer } from "./hooks/updates";
import type { AuthState, MeetingRequest, OnboardingReason } from "./shell";

/**
 * The screens the main window routes to and that live in their own modules. A
 * screen that is not listed here is absent: the shell offers no way to it and a
 * navigation request for it changes nothing.
 */
export interface OnboardingProps {
  reason: OnboardingReason;
  auth: AuthState;
  onboarded: boolean | null;
  /** The update the shell offers, for onboarding's update line; null while none is. */
  update: OnboardingUpdateOffer | null;
  onFinished: () => void;
}

export interface SettingsProps {
  onBack: () => void;
  onSignedOut: () => void;
  onAccountDeleted: (result: unknown) => void;
}

export interface MeetingsProps {
  request: MeetingRequest | null;
  onRequestHandled: () => void;
}

export interface MainScreens {
  onboarding?: ComponentType<OnboardingProps>;
  settings?: ComponentType<SettingsProps>;
  meetings?: ComponentType<MeetingsProps>;
  /** The header's feedback button; the dialog listens for itself. */
  feedbackButton?: ComponentType;
  /** Rendered beside the shell: the feedback dialog and the quit confirmation. */
  hosts?: ReadonlyArray<ComponentType>;
}

export const k_main_screens: MainScreens = {
  onboarding: Onboarding,
  settings: SettingsScreen,
  meetings: MeetingsScreen,
  feedbackButton: FeedbackButton,
  hosts: [FeedbackDialog, ExitConfirm],
};
