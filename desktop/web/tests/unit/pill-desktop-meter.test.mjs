import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { MeterHandover, parseColor } from "../../src/pill/desktop-meter.ts";

const place = (x) => ({ x, y: 17, height: 16, barWidth: 2, gap: 2, radius: 1, color: [183, 82, 47, 1] });

// A core whose answers the test gives, one call at a time.
function fakeCore() {
  const calls = [];
  const taken = [];
  const ports = {
    show: (p) => new Promise((resolve, reject) => calls.push({ cmd: "show", place: p, resolve, reject })),
    hide: () => {
      calls.push({ cmd: "hide" });
      return Promise.resolve(null);
    },
    taken: (t) => taken.push(t),
  };
  return { calls, taken, handover: new MeterHandover(ports) };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("desktop meter", () => {
  test("colors as the engine computes them", () => {
    const cases = [
      ["rgb(183, 82, 47)", [183, 82, 47, 1]],
      ["rgba(183, 82, 47, 0.5)", [183, 82, 47, 0.5]],
      ["rgb(183 82 47 / 0.25)", [183, 82, 47, 0.25]],
      ["transparent", undefined],
      ["color(srgb 1 0 0)", undefined],
      ["", undefined],
    ];
    for (const [text, want] of cases) assert.deepEqual(parseColor(text), want, text);
  });

  test("the page draws until the core takes the row, and again once it is gone or refused", async () => {
    const { calls, taken, handover } = fakeCore();
    handover.place(place(80));
    assert.equal(handover.taken, false, "nothing is hidden before the answer");
    handover.place(place(80));
    assert.equal(calls.length, 1, "the same place is handed over once");
    calls[0].resolve(null);
    await settle();
    assert.equal(handover.taken, true);

    // A move is handed over; the desktop keeps drawing at the old place meanwhile.
    handover.place(place(81));
    assert.equal(handover.taken, true);
    calls[1].reject(new Error("refused"));
    await settle();
    assert.equal(handover.taken, false, "a refusal gives the bars back to the page");

    // An answer for a place that has since gone changes nothing.
    handover.place(place(82));
    handover.place(undefined);
    assert.equal(calls.at(-1).cmd, "hide");
    calls[2].resolve(null);
    await settle();
    assert.equal(handover.taken, false);
    assert.deepEqual(taken, [true, false]);

    // The next row is handed over afresh, even at the same place as before.
    handover.place(place(80));
    assert.deepEqual(calls.at(-1).place, place(80));
  });
});
