import { platform } from "../bridge";

// The shell names its platform to the page; the user agent is never consulted.
const k_windows = "windows";
const k_mac_names: ReadonlySet<string> = new Set(["macos", "mac", "darwin"]);

export type Os = "windows" | "mac" | "other";

export function osOf(platformName: string): Os {
  if (platformName === k_windows) return "windows";
  return k_mac_names.has(platformName) ? "mac" : "other";
}

export function currentOs(): Os {
  return osOf(platform());
}

export function isWindows(): boolean {
  return currentOs() === "windows";
}

export function isMac(): boolean {
  return currentOs() === "mac";
}
