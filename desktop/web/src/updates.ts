/** Loads the restart module only when an installed update needs it. */
export async function restartAfterUpdate(): Promise<void> {
  const { restart } = await import("./update/restart");
  await restart();
}
