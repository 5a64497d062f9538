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

describe("status dot", () => {
  // The dot's running animations, its colour and opacity, once the page has had the window's news.
  async function dot(w, news) {
    await w.page.evaluate((news) => {
      if (news === "hidden") {
        Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
        document.dispatchEvent(new Event("visibilitychange"));
      } else {
        window.dispatchEvent(new Event(news));
      }
    }, news);
    await w.delivered();
    return w.page.evaluate(() => {
      const element = document.querySelector(".vesk-status-dot");
      const style = getComputedStyle(element);
      return { running: element.getAnimations().length, colour: style.backgroundColor, opacity: style.opacity };
    });
  }
  const k_steady = { running: 0, colour: "rgb(210, 59, 42)", opacity: "1" };

  test("pulses while recording only on an accelerated screen and in a window in front", async () => {
    const cases = [
      { accelerated: true, news: "focus", want: { ...k_steady, running: 1 } },
      { accelerated: true, news: "blur", want: k_steady },
      { accelerated: true, news: "focus", want: { ...k_steady, running: 1 } },
      { accelerated: true, news: "hidden", want: k_steady },
      { accelerated: false, news: "focus", want: k_steady },
      { accelerated: false, news: "blur", want: k_steady },
    ];
    const windows = {};
    for (const accelerated of [true, false]) {
      const w = await openWindow({ label: "main", accelerated, answers: signedInMainAnswers() });
      await w.event("recording-started", null);
      await w.page.getByRole("status").getByText("Recording").waitFor();
      windows[accelerated] = w;
    }
    for (const { accelerated, news, want } of cases) {
      const got = await dot(windows[accelerated], news);
      // The pulse's opacity depends on when it is read; a running one is only counted.
      if (want.running) got.opacity = want.opacity;
      assert.deepEqual(got, want, `${accelerated ? "accelerated" : "plain"} screen after ${news}`);
    }
    for (const w of Object.values(windows)) await w.page.close();
  });
});
