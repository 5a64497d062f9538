import { useEffect, useMemo, useReducer, type Inputs } from "preact/hooks";
import type { EventHandler } from "../../bridge";
import type { AnswerOf, ArgsOf, CommandKey, EventKey, PayloadOf } from "../../core/catalogue";
import { useCore } from "../../core/context";
import { unlistenAll } from "../../core/unlisten";

export type EventHandlers = { readonly [K in EventKey]?: EventHandler<PayloadOf<K>> };

/** Listens to the given events while mounted; the handlers are those of the render that made `deps`. */
export function useCoreEvents(handlers: EventHandlers, deps: Inputs): void {
  const core = useCore();
  useEffect(() => {
    const pending = (Object.keys(handlers) as EventKey[]).map((key) =>
      core.listen(key, handlers[key] as EventHandler<unknown>),
    );
    return unlistenAll(pending);
  }, [core, ...deps]);
}

type NoArgsCommand = { [K in CommandKey]: undefined extends ArgsOf<K> ? K : never }[CommandKey];

/** Asks once at mount; an answer or failure that comes after unmount is dropped. */
export function useCoreAnswer<K extends NoArgsCommand>(
  key: K,
  apply: (answer: AnswerOf<K>) => void,
  failed: () => void = () => {},
): void {
  const core = useCore();
  useEffect(() => {
    let mounted = true;
    (core.invoke as (key: K) => Promise<AnswerOf<K>>)(key).then(
      (answer) => {
        if (mounted) apply(answer);
      },
      () => {
        if (mounted) failed();
      },
    );
    return () => {
      mounted = false;
    };
  }, [core]);
}

export interface Model {
  subscribe(listener: () => void): () => void;
  dispose(): void;
}

/** A model made for `deps`, re-rendering the component on each change and disposed with it. */
export function useModel<M extends Model>(create: () => M, deps: Inputs): M {
  const model = useMemo(create, deps);
  const [, bump] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    const off = model.subscribe(() => bump(undefined));
    return () => {
      off();
      model.dispose();
    };
  }, [model]);
  return model;
}
