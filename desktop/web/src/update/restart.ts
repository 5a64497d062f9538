import { pageCore } from "../core/page";

/** Restarts the application after an installed update. Kept in its own file so only that path loads it. */
export function restart(): Promise<void> {
  return pageCore.invoke("restartApp").then(() => undefined);
}
