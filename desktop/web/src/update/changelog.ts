/*
 * The release history the front end carries, newest first. Titles and bullets hold a
 * little inline markup; the display reduces every one of them to plain text.
 */

export interface ReleaseRecord {
  version: string;
  /** The release day, an ISO date. */
  date: string;
  title: string;
  /** The release brings features worth announcing after an update. */
  features: boolean;
  bullets: readonly string[];
}

export const k_changelog: readonly ReleaseRecord[] = [
  {
    version: "1.10.18",
    date: "2026-10-10",
    title: "Meeting notes you can <em>search</em>, and a calmer pill",
    features: true,
    bullets: [
      "Search inside meeting notes and transcripts from the meetings tab",
      "The pill fades to a thin line while you are not dictating",
      "Translation now keeps <strong>names and numbers</strong> exactly as spoken",
      "Dictionary words are suggested from the corrections you make",
      "Fixed a rare case where a long take was typed twice",
    ],
  },
  {
    version: "1.10.17",
    date: "2026-10-06",
    title: "Fixes for the tray menu",
    features: false,
    bullets: ["The tray&nbsp;menu shows the right hotkey after it changes"],
  },
  {
    version: "1.10.16",
    date: "2026-10-03",
    title: "Steadier uploads on slow networks",
    features: false,
    bullets: [
      "Takes that wait for the network retry sooner once it is back",
      "Fewer time-outs on large meeting chunks",
    ],
  },
  {
    version: "1.10.15",
    date: "2026-09-29",
    title: "Small fixes",
    features: false,
    bullets: [
      "History search ignores accents",
      "The settings window remembers its size",
    ],
  },
  {
    version: "1.10.14",
    date: "2026-09-25",
    title: "Rewrite with your own prompts",
    features: true,
    bullets: [
      "Save rewrite prompts and pick them from the rewrite box",
      "Press <code>Ctrl&nbsp;+&nbsp;Enter</code> to apply a rewrite",
      "A rewrite can be undone from the pill",
    ],
  },
  {
    version: "1.10.12",
    date: "2026-09-22",
    title: "Reliability fixes",
    features: false,
    bullets: [
      "The microphone is released sooner after a take",
      "Fixed a crash when the audio device vanished mid-take",
    ],
  },
  {
    version: "1.10.10",
    date: "2026-09-18",
    title: "Dictation in more languages",
    features: true,
    bullets: [
      "Twelve new dictation languages, among them Welsh and Icelandic",
      "The language pill lists your recent languages first",
      "Auto-detect picks the language per take, not per session",
    ],
  },
  {
    version: "1.10.8",
    date: "2026-09-15",
    title: "Fixes for history sync",
    features: false,
    bullets: [
      "Deleted entries stay deleted on your other computers",
      "Sync no longer repeats after a sign-in",
    ],
  },
  {
    version: "1.10.5",
    date: "2026-09-11",
    title: "Meeting summaries arrive faster",
    features: true,
    bullets: [
      "Notes appear while the meeting is still being uploaded",
      "Action items are listed <strong>first</strong> in every summary",
      "Meetings can be renamed from their detail screen",
    ],
  },
  {
    version: "1.10.2",
    date: "2026-09-07",
    title: "Fixes",
    features: false,
    bullets: ["The hotkey works again after waking from sleep"],
  },
  {
    version: "1.10.0",
    date: "2026-09-04",
    title: "Meetings on every plan",
    features: true,
    bullets: [
      "Record meetings with one click from the tray or the pill",
      "Notes, transcript and action items for every meeting",
      "Pause and resume a meeting without losing a word",
      "Meetings older than the retention you choose are removed",
    ],
  },
  {
    version: "1.9.6",
    date: "2026-08-31",
    title: "Reliability fixes",
    features: false,
    bullets: ["Takes saved during an outage are sent when the service is back"],
  },
  {
    version: "1.9.4",
    date: "2026-08-27",
    title: "A dictionary of your own words",
    features: true,
    bullets: [
      "Teach Vesk names, brands and terms it should spell your way",
      "Glossary entries replace phrases after dictation, e.g. <code>btw</code> becomes by the way",
      "Import and export your dictionary as a plain list",
    ],
  },
  {
    version: "1.9.2",
    date: "2026-08-24",
    title: "Smaller fixes",
    features: false,
    bullets: [
      "The pill stays on the screen you last used",
      "Copying from history keeps line breaks",
    ],
  },
  {
    version: "1.9.0",
    date: "2026-08-20",
    title: "Translate as you speak",
    features: true,
    bullets: [
      "Speak in one language and type in another",
      "Choose the pair from the language pill or the translate menu",
      "A preview shows the original next to the translation",
      "Translation pairs are remembered per language",
    ],
  },
  {
    version: "1.8.5",
    date: "2026-08-17",
    title: "Reliability fixes",
    features: false,
    bullets: ["Fixed the pill flickering on some window managers"],
  },
  {
    version: "1.8.3",
    date: "2026-08-13",
    title: "History that finds things",
    features: true,
    bullets: [
      "Search the history as you type",
      "Older entries load when you scroll to the end",
      "Undo a deletion from the footer",
    ],
  },
  {
    version: "1.8.1",
    date: "2026-08-09",
    title: "Fixes",
    features: false,
    bullets: ["Typing into terminals no longer drops the first character"],
  },
  {
    version: "1.8.0",
    date: "2026-08-06",
    title: "Toggle mode and a new pill",
    features: true,
    bullets: [
      "Tap the hotkey to start and tap again to stop, or keep holding it as before",
      "The new pill shows the level of your voice",
      "A take that runs past the limit stops with a warning first",
    ],
  },
  {
    version: "1.7.4",
    date: "2026-08-02",
    title: "Reliability fixes",
    features: false,
    bullets: ["The clipboard is put back after pasting, also when the paste fails"],
  },
  {
    version: "1.7.2",
    date: "2026-07-29",
    title: "Sign in once, dictate everywhere",
    features: true,
    bullets: [
      "Sign in with a link sent by mail",
      "Your history follows you to your other computers",
      "The account screen shows the words left this month",
    ],
  },
  {
    version: "1.7.0",
    date: "2026-07-26",
    title: "Rewrite what you said",
    features: true,
    bullets: [
      "Select text and ask Vesk to shorten, soften or fix it",
      "Rewrites keep your <em>tone</em> and your punctuation",
      "The rewrite box opens beside the focused window",
    ],
  },
  {
    version: "1.6.3",
    date: "2026-07-22",
    title: "Fixes",
    features: false,
    bullets: ["Fixed the hotkey being read twice on some keyboards"],
  },
  {
    version: "1.6.1",
    date: "2026-07-18",
    title: "Small fixes",
    features: false,
    bullets: ["The settings window opens on the tab you left"],
  },
  {
    version: "1.6.0",
    date: "2026-07-15",
    title: "Punctuation that reads like you wrote it",
    features: true,
    bullets: [
      "Commas and full stops are placed from the way you speak",
      "Say “new line” or “new paragraph” to break the text",
      "Numbers are written as digits when that reads better",
    ],
  },
  {
    version: "1.5.4",
    date: "2026-07-11",
    title: "Reliability fixes",
    features: false,
    bullets: ["Long takes upload in parts, so a dropped connection loses nothing"],
  },
  {
    version: "1.5.2",
    date: "2026-07-08",
    title: "Fixes",
    features: false,
    bullets: ["The pill no longer covers the task bar"],
  },
  {
    version: "1.5.0",
    date: "2026-07-04",
    title: "Night theme",
    features: true,
    bullets: [
      "A night theme for every window",
      "Follow the system theme, or pick day or night in settings",
    ],
  },
  {
    version: "1.4.3",
    date: "2026-06-30",
    title: "Fixes",
    features: false,
    bullets: ["Fixed typing into some editors that ignore pasted text"],
  },
  {
    version: "1.4.1",
    date: "2026-06-27",
    title: "Reliability fixes",
    features: false,
    bullets: ["Start-up is faster on computers with many audio devices"],
  },
  {
    version: "1.4.0",
    date: "2026-06-23",
    title: "Choose your microphone",
    features: true,
    bullets: [
      "Pick the microphone from settings or the pill",
      "Vesk says so when it cannot hear you",
      "A headset that is plugged in is used at once",
    ],
  },
  {
    version: "1.3.2",
    date: "2026-06-19",
    title: "Fixes",
    features: false,
    bullets: ["The <code>Fn</code> key can no longer be chosen as a hotkey by mistake"],
  },
  {
    version: "1.3.0",
    date: "2026-06-16",
    title: "Your own hotkey",
    features: true,
    bullets: [
      "Pick any key or combination as the dictation hotkey",
      "A hint in the main window shows the current hotkey",
    ],
  },
  {
    version: "1.2.4",
    date: "2026-06-12",
    title: "Fixes",
    features: false,
    bullets: ["Sign-in survives a restart of the computer"],
  },
  {
    version: "1.2.2",
    date: "2026-06-08",
    title: "Reliability fixes",
    features: false,
    bullets: ["Fixed a rare freeze when stopping a take"],
  },
  {
    version: "1.2.0",
    date: "2026-06-05",
    title: "Works where you type",
    features: true,
    bullets: [
      "Text is typed into the focused application, also into browsers and terminals",
      "The clipboard is kept as it was before the paste",
    ],
  },
  {
    version: "1.1.3",
    date: "2026-06-01",
    title: "Fixes",
    features: false,
    bullets: ["Fixed the tray icon missing after a log-in"],
  },
  {
    version: "1.1.1",
    date: "2026-05-29",
    title: "Fixes",
    features: false,
    bullets: ["Shorter wait between releasing the key and the text"],
  },
  {
    version: "1.1.0",
    date: "2026-05-25",
    title: "Start with your computer",
    features: true,
    bullets: [
      "Vesk can start when you log in",
      "The main window stays hidden until you need it",
    ],
  },
  {
    version: "1.0.2",
    date: "2026-05-21",
    title: "Fixes",
    features: false,
    bullets: ["Fixed the first take after start-up being lost on slow disks"],
  },
  {
    version: "1.0.1",
    date: "2026-05-18",
    title: "Fixes",
    features: false,
    bullets: ["Better accuracy for very short takes"],
  },
  {
    version: "1.0.0",
    date: "2026-05-14",
    title: "Plinox Dravell is now <strong>Vesk</strong>",
    features: true,
    bullets: [
      "A new name and a new look, with everything you dictated kept",
      "Your settings and history move over by themselves",
      "The <span style=\"font-style:italic\">Plinox Dravell</span> hotkey keeps working",
    ],
  },
  {
    version: "0.9.2",
    date: "2026-05-10",
    title: "Fixes",
    features: false,
    bullets: ["Fixed the window opening off-screen on a second monitor"],
  },
  {
    version: "0.9.0",
    date: "2026-05-07",
    title: "Groundwork for the new name",
    features: false,
    bullets: [
      "Settings are stored in one place",
      "Logs rotate instead of growing",
    ],
  },
  {
    version: "0.8.1",
    date: "2026-05-03",
    title: "Fixes",
    features: false,
    bullets: ["Fixed a crash on start-up without a microphone"],
  },
  {
    version: "0.8.0",
    date: "2026-04-30",
    title: "Plinox Dravell learns history",
    features: true,
    bullets: [
      "Every dictation is kept in a history you can copy from",
      "Entries older than 30 days &amp; beyond 1000 are cleared",
    ],
  },
  {
    version: "0.7.1",
    date: "2026-04-26",
    title: "Fixes",
    features: false,
    bullets: ["Quieter logs"],
  },
  {
    version: "0.7.0",
    date: "2026-04-22",
    title: "Faster transcription",
    features: false,
    bullets: ["Audio is streamed while you speak, not after"],
  },
  {
    version: "0.6.0",
    date: "2026-04-19",
    title: "Steadier recording",
    features: false,
    bullets: [
      "Fixed clipped audio at the start of a take",
      "Takes shorter than 0.3&nbsp;s are ignored; one of &gt; 2&nbsp;h is split in parts",
    ],
  },
  {
    version: "0.5.0",
    date: "2026-04-15",
    title: "The first Plinox Dravell preview",
    features: true,
    bullets: [
      "Hold a key, speak, and the words are typed for you",
      "A small pill shows when Vesk listens",
    ],
  },
];
