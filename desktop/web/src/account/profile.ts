/** The account record of "get_account_info" as the account tab shows it. */

import { k_free_words } from "./account";

export interface Profile {
  writingStyle: string;
  language: string;
  bio: string;
  customInstructions: string;
}

export interface AccountView {
  tier: string;
  used: number;
  /** null: unlimited. */
  limit: number | null;
  email: string;
  displayName: string;
  imageUrl: string | null;
  avatarInitials: string;
  createdAt: string | null;
  roles: string[];
  profile: Profile;
}

const text = (value: unknown): string => (typeof value === "string" ? value : "");
const k_no_email = "—";

/** The shown values of an account answer; a missing or malformed answer is an empty account. */
export function accountView(answer: unknown): AccountView {
  const user =
    answer !== null && typeof answer === "object" && typeof (answer as { user?: unknown }).user === "object" && (answer as { user: unknown }).user !== null
      ? ((answer as { user: Record<string, unknown> }).user)
      : {};
  const tier = text(user.tier) || "free";
  const email = text(user.email) || k_no_email;
  const first = text(user.first_name);
  const last = text(user.last_name);
  const profile = typeof user.profile === "object" && user.profile !== null ? (user.profile as Record<string, unknown>) : {};
  const emailChars = [...email];
  const firstLetter = [...first][0] ?? emailChars[0] ?? "?";
  const lastLetter = [...last][0] ?? emailChars[1] ?? "";
  return {
    tier,
    used: typeof user.words_this_month === "number" ? user.words_this_month : 0,
    limit: tier === "pro" ? null : typeof user.words_limit === "number" && user.words_limit > 0 ? user.words_limit : k_free_words,
    email,
    displayName: `${first} ${last}`.trim() || email,
    imageUrl: text(user.image_url) || null,
    avatarInitials: (firstLetter + lastLetter).toUpperCase(),
    createdAt: text(user.created_at) || null,
    roles: Array.isArray(user.roles) ? user.roles.filter((role): role is string => typeof role === "string") : [],
    profile: {
      writingStyle: text(profile.writing_style),
      language: text(profile.language),
      bio: text(profile.bio),
      customInstructions: text(profile.custom_instructions),
    },
  };
}

export type ProfileField = keyof Profile;

/**
 * The profile fields whose shown value is the user's edit rather than the
 * account's: changed and waiting for their send, or in a send not yet
 * answered. A reload of the account must not put its older value there.
 */
export class UnsentProfileFields {
  private readonly waiting = new Set<ProfileField>();
  private readonly sending = new Map<ProfileField, number>();

  edited(fields: Iterable<ProfileField>): void {
    for (const field of fields) this.waiting.add(field);
  }

  /** The waiting fields go out now; the function returned is called once the send is answered, either way. */
  send(): () => void {
    const fields = [...this.waiting];
    this.waiting.clear();
    for (const field of fields) this.sending.set(field, (this.sending.get(field) ?? 0) + 1);
    return () => {
      for (const field of fields) {
        const left = (this.sending.get(field) ?? 1) - 1;
        if (left > 0) this.sending.set(field, left);
        else this.sending.delete(field);
      }
    };
  }

  now(): Set<ProfileField> {
    return new Set([...this.waiting, ...this.sending.keys()]);
  }
}

/** The loaded profile, except that the `kept` fields stay as shown. */
export function reloadedProfile(shown: Profile, loaded: Profile, kept: ReadonlySet<ProfileField>): Profile {
  const next = { ...loaded };
  for (const field of kept) next[field] = shown[field];
  return next;
}

const k_grouping = new Intl.NumberFormat("en-US");

export function planLine(view: Pick<AccountView, "used" | "limit">): string {
  return view.limit === null ? "Pro — unlimited" : `Free — ${k_grouping.format(view.used)} / ${k_grouping.format(view.limit)} words this month`;
}

/** How full the free allowance is, in per cent; null for an unlimited account. */
export function usagePercent(view: Pick<AccountView, "used" | "limit">): number | null {
  return view.limit === null ? null : Math.min(100, (view.used / view.limit) * 100);
}

/** "Member since Mar 2024", or null when the date is unknown or unreadable. */
export function memberSince(createdAt: string | null, locale?: string): string | null {
  if (createdAt === null) return null;
  const date = new Date(createdAt);
  if (Number.isNaN(date.getTime())) return null;
  return `Member since ${new Intl.DateTimeFormat(locale, { month: "short", year: "numeric" }).format(date)}`;
}

export interface TeamMember {
  userId: string;
  name: string;
  email: string;
  imageUrl: string | null;
  isYou: boolean;
  pro: boolean;
  words: number;
}

export interface Team {
  personal: boolean;
  domain: string;
  members: TeamMember[];
}

export function parseTeam(answer: unknown): Team | null {
  if (answer === null || typeof answer !== "object") return null;
  const record = answer as Record<string, unknown>;
  const members = Array.isArray(record.members) ? record.members : [];
  return {
    personal: record.personal === true,
    domain: text(record.domain),
    members: members
      .filter((member): member is Record<string, unknown> => member !== null && typeof member === "object")
      .map((member) => ({
        userId: String(member.user_id ?? ""),
        name: text(member.name).trim(),
        email: text(member.email),
        imageUrl: text(member.image_url) || null,
        isYou: member.is_you === true,
        pro: member.tier === "pro",
        words: typeof member.words_this_month === "number" ? member.words_this_month : 0,
      })),
  };
}

export function teamSubtitle(team: Team | null): string {
  if (team?.personal === true) return "Just you: teams are built from a shared work email domain, and this is a personal address.";
  if (team !== null && team.domain !== "") return `Everyone from @${team.domain} using Vesk`;
  return "People using Vesk";
}
