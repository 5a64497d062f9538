// The typed core over the wire: keys become wire names, and nothing else changes on the way.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { k_command_names, k_event_names } from "../../src/core/catalogue.ts";
import { coreOver } from "../../src/core/channel.ts";

function fakeWire() {
  const invoked = [];
  const emitted = [];
  const handlers = new Map();
  const unlisten = () => {};
  return {
    invoked,
    emitted,
    handlers,
    unlisten,
    invoke: (...call) => (invoked.push(call), Promise.resolve({ answered: call[0] })),
    listen: (event, handler) => (handlers.set(event, handler), Promise.resolve(unlisten)),
    emit: (...call) => (emitted.push(call), Promise.resolve()),
  };
}

describe("core over a wire", () => {
  test("a command goes out under its wire name with its arguments untouched, and its answer comes back", async () => {
    const args = { text: "hi", nested: { keep: [1, 2] } };
    for (const [key, sent, wire] of [
      ["getHistory", [{ limit: 100 }], ["get_history", { limit: 100 }]],
      ["pasteText", [args], ["paste_text", args]],
      ["showMainWindow", [], ["show_main_window_cmd"]],
      ["showMainWindow", [{ nav: "settings:account" }], ["show_main_window_cmd", { nav: "settings:account" }]],
      ["startDragging", [], ["plugin:window|start_dragging"]],
      ["writeLog", [{ level: 3, message: "m" }], ["plugin:log|log", { level: 3, message: "m" }]],
    ]) {
      const w = fakeWire();
      const answer = await coreOver(w).invoke(key, ...sent);
      assert.deepEqual(w.invoked, [wire], key);
      assert.equal(w.invoked[0][1], sent[0], `${key}: the same object, not a copy`);
      assert.deepEqual(answer, { answered: wire[0] });
    }
  });

  test("a refused command stays refused with the core's reason", async () => {
    const w = { ...fakeWire(), invoke: () => Promise.reject("denied") };
    await assert.rejects(coreOver(w).invoke("clearHistory"), (reason) => reason === "denied");
  });

  test("events are heard and sent under their wire names; payloads and the unlisten pass through", async () => {
    const w = fakeWire();
    const core = coreOver(w);
    const heard = [];
    const off = await core.listen("transcriptionComplete", (payload) => heard.push(payload));
    assert.equal(off, w.unlisten);
    w.handlers.get("transcription-complete")("hello there");
    assert.deepEqual(heard, ["hello there"]);
    await core.emit("meetingStartRequest", { app: "Zoom" });
    assert.deepEqual(w.emitted, [["meeting-start-request", { app: "Zoom" }]]);
  });

  test("no two keys share a wire name", () => {
    for (const table of [k_command_names, k_event_names]) {
      const names = Object.values(table);
      assert.deepEqual(names.filter((name, i) => names.indexOf(name) !== i), []);
    }
  });
});
