// The drag strips along the top of the main window and of settings: a press
// with the main button on the strip, between the header's controls, asks the
// shell to move the window; the controls themselves stay controls.

import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { openWindow, signedInMainAnswers, useBrowser } from "./harness.mjs";

useBrowser();

const k_drag = "plugin:window|start_dragging";
const drags = async (w) => (await w.posted()).filter((m) => m.cmd === k_drag).length;

// Presses and lets go at a point of the page with a button (0 main, 2 secondary).
async function pressAt(w, x, y, button = "left") {
  await w.page.mouse.move(x, y);
  await w.page.mouse.down({ button });
  await w.page.mouse.up({ button });
}

describe("drag strips", () => {
  test("the main window and settings move from their strips, not from the header's controls", async () => {
    const w = await openWindow({ label: "main", answers: signedInMainAnswers({ get_config: { ok: true, value: {} } }) });
    await w.page.getByRole("banner").getByText("Vesk", { exact: true }).waitFor();
    const width = await w.page.evaluate(() => window.innerWidth);

    await pressAt(w, width / 2, 10);
    await w.page.waitForFunction((cmd) => window.__fake.posted.some((m) => m.cmd === cmd), k_drag);
    assert.equal(await drags(w), 1);
    // Another button is no drag, nor is a press below the strip.
    await pressAt(w, width / 2, 10, "right");
    await pressAt(w, width / 2, 44);

    const settings = w.page.getByRole("button", { name: "Settings" });
    await settings.click();
    await w.page.getByRole("heading", { name: "Settings" }).waitFor();
    await w.delivered();
    assert.equal(await drags(w), 1, "a press on the header's Settings button is no drag");

    await pressAt(w, width - 40, 10);
    await w.page.waitForFunction((cmd) => window.__fake.posted.filter((m) => m.cmd === cmd).length === 2, k_drag);
    await w.page.getByRole("button", { name: "Back" }).click();
    await w.page.getByRole("banner").getByText("Vesk", { exact: true }).waitFor();
    await w.delivered();
    assert.equal(await drags(w), 2, "a press on Back is no drag");
    await w.page.close();
  });
});
