import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { createBridge, k_body_and_args, k_malformed_answer, k_max_held_events, k_no_transport } from "../../src/bridge.ts";

// A transport like the shell's: records what the page posts; the test answers
// through the receiver the bridge installed.
function connect(options = {}) {
  const host = {};
  const posted = [];
  const protocolErrors = [];
  const handlerErrors = [];
  let receiverAtReady;
  host.__VESK_TRANSPORT__ = {
    label: "main",
    platform: "linux",
    post(text) {
      if (options.postThrows) throw new Error("web view gone");
      posted.push(JSON.parse(text));
    },
    ready() {
      receiverAtReady = host.__VESK_RECEIVE__;
    },
  };
  const bridge = createBridge(host, {
    reportError: (error) => handlerErrors.push(error),
    reportProtocolError: (what) => protocolErrors.push(what),
    firstId: options.firstId,
  });
  const send = (message) => host.__VESK_RECEIVE__(JSON.stringify(message));
  const answer = (id, rest) => send({ type: "answer", id, ...rest });
  return { bridge, host, posted, protocolErrors, handlerErrors, send, answer, receiverAtReady: () => receiverAtReady };
}

async function outcome(promise) {
  try {
    return { value: await promise };
  } catch (error) {
    return { error };
  }
}

describe("invoke", () => {
  test("the receiver is in place before the shell is told to flush", () => {
    const { host, receiverAtReady } = connect();
    assert.equal(typeof receiverAtReady(), "function");
    assert.equal(receiverAtReady(), host.__VESK_RECEIVE__);
  });

  test("posts the command with its arguments, an empty object when there are none", () => {
    const { bridge, posted } = connect();
    void bridge.invoke("get_theme");
    void bridge.invoke("error_reports", { locale: "cs-CZ" });
    assert.deepEqual(posted, [
      { type: "invoke", id: 1, cmd: "get_theme", args: {} },
      { type: "invoke", id: 2, cmd: "error_reports", args: { locale: "cs-CZ" } },
    ]);
  });

  test("answers settle their own calls in whatever order they arrive", async () => {
    const { bridge, answer } = connect();
    const first = bridge.invoke("a");
    const second = bridge.invoke("b");
    const third = bridge.invoke("c");
    answer(3, { ok: false, error: { code: "offline" } });
    answer(1, { ok: true, value: { theme: "night" } });
    answer(2, { ok: false, error: "not_found" });
    assert.deepEqual(await outcome(first), { value: { theme: "night" } });
    assert.deepEqual(await outcome(second), { error: "not_found" });
    assert.deepEqual(await outcome(third), { error: { code: "offline" } });
  });

  test("a second answer for the same call changes nothing", async () => {
    const { bridge, answer, protocolErrors } = connect();
    const call = bridge.invoke("a");
    answer(1, { ok: true, value: 1 });
    answer(1, { ok: false, error: "late" });
    answer(77, { ok: true, value: 2 });
    assert.deepEqual(await outcome(call), { value: 1 });
    assert.equal(protocolErrors.length, 2);
  });

  test("an answer that is neither ok nor failed still settles the call", async () => {
    const { bridge, answer } = connect();
    const call = bridge.invoke("a");
    answer(1, { value: 1 });
    assert.deepEqual(await outcome(call), { error: k_malformed_answer });
  });

  test("raw bytes answer as an ArrayBuffer", async () => {
    const { bridge, answer } = connect();
    const call = bridge.invoke("feedback_attachment");
    answer(1, { ok: true, bytes: Buffer.from([0, 1, 254, 255]).toString("base64") });
    const { value } = await outcome(call);
    assert.ok(value instanceof ArrayBuffer);
    assert.deepEqual([...new Uint8Array(value)], [0, 1, 254, 255]);
  });

  test("unreadable bytes fail the call", async () => {
    const { bridge, answer } = connect();
    const call = bridge.invoke("a");
    answer(1, { ok: true, bytes: "***" });
    const { error } = await outcome(call);
    assert.match(error, /^bridge: malformed answer/);
  });

  test("a raw body goes as base64 with its headers instead of arguments", async () => {
    const { bridge, posted } = connect();
    const bytes = new Uint8Array(70000).map((_, i) => i % 251);
    void bridge.invoke("feedback_add_file", undefined, { body: bytes, headers: { "x-name": "notes.txt" } });
    void bridge.invoke("feedback_add_file", undefined, { body: bytes.buffer.slice(0, 3) });
    assert.deepEqual(Object.keys(posted[0]).sort(), ["bytes", "cmd", "headers", "id", "type"]);
    assert.deepEqual(Buffer.from(posted[0].bytes, "base64"), Buffer.from(bytes));
    assert.deepEqual(posted[0].headers, { "x-name": "notes.txt" });
    assert.deepEqual(posted[1].headers, {});
    assert.equal(posted[1].bytes, Buffer.from([0, 1, 2]).toString("base64"));
    assert.deepEqual(await outcome(bridge.invoke("x", { a: 1 }, { body: bytes })), { error: k_body_and_args });
  });

  test("a call that cannot be posted fails at once and frees its id", async () => {
    const { bridge } = connect({ postThrows: true });
    assert.deepEqual(await outcome(bridge.invoke("a")), { error: "web view gone" });
  });

  test("arguments that are not JSON fail the call", async () => {
    const { bridge, posted } = connect();
    const cyclic = {};
    cyclic.self = cyclic;
    const { error } = await outcome(bridge.invoke("a", cyclic));
    assert.equal(typeof error, "string");
    assert.equal(posted.length, 0);
  });

  test("ids stay unsigned 32-bit and wrap to 0", () => {
    const { bridge, posted } = connect({ firstId: 0xfffffffe });
    for (let i = 0; i < 3; i++) void bridge.invoke("a");
    assert.deepEqual(posted.map((m) => m.id), [0xfffffffe, 0xffffffff, 0]);
  });

  test("without a transport every call fails and the window has no label", async () => {
    const bridge = createBridge({}, { reportProtocolError: () => {} });
    assert.deepEqual(await outcome(bridge.invoke("get_theme")), { error: k_no_transport });
    assert.equal(bridge.windowLabel(), "");
    assert.equal(bridge.platform(), "");
  });

  test("shell operations and emitted events are named invokes", () => {
    const { bridge, posted } = connect();
    void bridge.shellInvoke("process", "restart");
    void bridge.emit("pill-ready", { height: 40 });
    void bridge.emit("pill-closed");
    assert.deepEqual(posted.map(({ cmd, args }) => ({ cmd, args })), [
      { cmd: "plugin:process|restart", args: {} },
      { cmd: "plugin:event|emit", args: { event: "pill-ready", payload: { height: 40 } } },
      { cmd: "plugin:event|emit", args: { event: "pill-closed", payload: null } },
    ]);
  });

  test("label and platform come from the transport", () => {
    const { bridge } = connect();
    assert.equal(bridge.windowLabel(), "main");
    assert.equal(bridge.platform(), "linux");
  });

  test("only a transport that says so puts the page on an unaccelerated screen", () => {
    const post = () => {};
    for (const [accelerated, expected] of [[false, false], [true, true], [undefined, true], ["false", true]]) {
      const bridge = createBridge({ __VESK_TRANSPORT__: { label: "overlay", platform: "linux", accelerated, post } });
      assert.equal(bridge.accelerated(), expected, `accelerated: ${accelerated}`);
    }
    assert.equal(createBridge({}, { reportProtocolError: () => {} }).accelerated(), true);
  });
});

describe("events", () => {
  test("each listener gets the payloads of its event until it unlistens", async () => {
    const { bridge, send } = connect();
    const seen = [];
    const stopA = await bridge.listen("theme-changed", (p) => seen.push(["a", p]));
    await bridge.listen("theme-changed", (p) => seen.push(["b", p]));
    await bridge.listen("panel-shown", (p) => seen.push(["panel", p]));
    send({ type: "event", event: "theme-changed", payload: "night" });
    stopA();
    stopA();
    send({ type: "event", event: "theme-changed", payload: "day" });
    assert.deepEqual(seen, [["a", "night"], ["b", "night"], ["b", "day"]]);
  });

  test("the same handler registered twice is two subscriptions", async () => {
    const { bridge, send } = connect();
    const seen = [];
    const handler = (p) => seen.push(p);
    const stop = await bridge.listen("e", handler);
    await bridge.listen("e", handler);
    stop();
    send({ type: "event", event: "e", payload: 1 });
    assert.deepEqual(seen, [1]);
  });

  test("a throwing handler is reported and the others still run", async () => {
    const { bridge, send, handlerErrors } = connect();
    const seen = [];
    await bridge.listen("log://log", () => {
      throw new Error("bad level");
    });
    await bridge.listen("log://log", (p) => seen.push(p));
    send({ type: "event", event: "log://log", payload: { level: 9 } });
    assert.deepEqual(seen, [{ level: 9 }]);
    assert.equal(handlerErrors.length, 1);
    assert.equal(handlerErrors[0].message, "bad level");
  });

  test("a handler unsubscribed by an earlier one during dispatch is not called", async () => {
    const { bridge, send } = connect();
    const seen = [];
    let stopB;
    await bridge.listen("e", () => {
      seen.push("a");
      stopB();
    });
    stopB = await bridge.listen("e", () => seen.push("b"));
    send({ type: "event", event: "e", payload: null });
    assert.deepEqual(seen, ["a"]);
  });

  test("held events wait for listeners installed later and keep their order, while answers still settle", async () => {
    const { bridge, send, answer } = connect();
    bridge.holdEvents();
    const call = bridge.invoke("get_theme");
    send({ type: "event", event: "navigate", payload: "settings" });
    send({ type: "event", event: "coreLog", payload: 1 });
    send({ type: "event", event: "navigate", payload: "feedback" });
    answer(1, { ok: true, value: "dark" });
    assert.deepEqual(await outcome(call), { value: "dark" });

    const heard = [];
    await bridge.listen("navigate", (payload) => heard.push(`navigate ${payload}`));
    await bridge.listen("coreLog", (payload) => heard.push(`coreLog ${payload}`));
    assert.deepEqual(heard, [], "nothing is handed on before the release");
    bridge.releaseEvents();
    assert.deepEqual(heard, ["navigate settings", "coreLog 1", "navigate feedback"]);

    send({ type: "event", event: "navigate", payload: "main" });
    bridge.releaseEvents();
    assert.deepEqual(heard.at(-1), "navigate main", "after the release events go straight to their listeners");
    assert.equal(heard.length, 4);
  });

  test("a start that never ends keeps only the newest events", async () => {
    const { bridge, send } = connect();
    bridge.holdEvents();
    for (let i = 0; i < k_max_held_events + 3; i++) send({ type: "event", event: "tick", payload: i });
    const heard = [];
    await bridge.listen("tick", (payload) => heard.push(payload));
    bridge.releaseEvents();
    assert.equal(heard.length, k_max_held_events);
    assert.equal(heard[0], 3);
    assert.equal(heard.at(-1), k_max_held_events + 2);
  });

  test("messages that break the protocol are reported, not thrown", () => {
    const { host, protocolErrors } = connect();
    for (const text of ["not json", "42", "null", '{"type":"greeting"}', '{"type":"event"}']) {
      assert.doesNotThrow(() => host.__VESK_RECEIVE__(text), text);
    }
    assert.equal(protocolErrors.length, 5);
  });
});
