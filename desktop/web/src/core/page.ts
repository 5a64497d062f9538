import { emit, invoke, listen } from "../bridge";
import { coreOver, type Core } from "./channel";

/** This page's core; the bridge behind it connects on the first call, not on import. */
export const pageCore: Core = coreOver({
  invoke: (cmd, args, options) => invoke(cmd, args, options),
  listen,
  emit,
});
