import type { EventHandler, InvokeOptions, Unlisten } from "../bridge";
import {
  k_command_names,
  k_event_names,
  type AnswerOf,
  type ArgsOf,
  type CommandKey,
  type EventKey,
  type PayloadOf,
} from "./catalogue";

/** The untyped channel underneath: the page bridge, or a fake in tests. */
export interface Wire {
  invoke(cmd: string, args?: Record<string, unknown>, options?: InvokeOptions): Promise<unknown>;
  listen(event: string, handler: EventHandler<unknown>): Promise<Unlisten>;
  emit(event: string, payload?: unknown): Promise<void>;
}

/** A command without arguments takes none; one with optional arguments may leave them out. */
export type InvokeArgs<K extends CommandKey> = undefined extends ArgsOf<K> ? [args?: ArgsOf<K>] : [args: ArgsOf<K>];

/** The core as the screens see it: commands and events by their catalogue key. */
export interface Core {
  invoke<K extends CommandKey>(key: K, ...args: InvokeArgs<K>): Promise<AnswerOf<K>>;
  /** A command that takes raw bytes as its body, described by request headers, instead of arguments. */
  invokeBytes<K extends CommandKey>(key: K, body: Uint8Array, headers: Record<string, string>): Promise<AnswerOf<K>>;
  listen<K extends EventKey>(key: K, handler: EventHandler<PayloadOf<K>>): Promise<Unlisten>;
  emit<K extends EventKey>(key: K, payload: PayloadOf<K>): Promise<void>;
}

export function commandName(key: CommandKey): string {
  return k_command_names[key];
}

export function eventName(key: EventKey): string {
  return k_event_names[key];
}

/** Puts the catalogue over a wire: only the names change, arguments and payloads pass as they are. */
export function coreOver(wire: Wire): Core {
  return {
    invoke: <K extends CommandKey>(key: K, ...args: InvokeArgs<K>) =>
      wire.invoke(commandName(key), ...(args as [Record<string, unknown>?])) as Promise<AnswerOf<K>>,
    invokeBytes: <K extends CommandKey>(key: K, body: Uint8Array, headers: Record<string, string>) =>
      wire.invoke(commandName(key), undefined, { body, headers }) as Promise<AnswerOf<K>>,
    listen: (key, handler) => wire.listen(eventName(key), handler as EventHandler<unknown>),
    emit: (key, payload) => wire.emit(eventName(key), payload),
  };
}
