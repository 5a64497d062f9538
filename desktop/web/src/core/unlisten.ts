import type { Unlisten } from "../bridge";

/**
 * Collects subscriptions that are still on their way and gives one function
 * that ends them all, also those that only arrive after it was called.
 */
export function unlistenAll(pending: Promise<Unlisten>[]): () => void {
  let gone = false;
  const ready: Unlisten[] = [];
  for (const subscription of pending) {
    subscription.then(
      (unlisten) => (gone ? unlisten() : void ready.push(unlisten)),
      () => {},
    );
  }
  return () => {
    gone = true;
    for (const unlisten of ready.splice(0)) unlisten();
  };
}
