import { createContext } from "preact";
import { useContext } from "preact/hooks";
import type { Core } from "./channel";
import { pageCore } from "./page";

/** The core the screens below talk to: this page's own unless a test provides another. */
export const CoreContext = createContext<Core>(pageCore);

export function useCore(): Core {
  return useContext(CoreContext);
}
