import assert from "node:assert/strict";
import { test } from "node:test";
import { logError, logInfo, logWarn } from "../../src/log.ts";

// The page bridge connects to whatever transport the host defines at first use.
const posted = [];
let answerWith = { ok: true, value: null };
globalThis.__VESK_TRANSPORT__ = {
  label: "main",
  platform: "linux",
  post(text) {
    const message = JSON.parse(text);
    posted.push(message);
    queueMicrotask(() => globalThis.__VESK_RECEIVE__(JSON.stringify({ type: "answer", id: message.id, ...answerWith })));
  },
};

function reportFromSettings() {
  logError("[settings] save failed");
}

test("each logger writes its level, the message and the calling function", () => {
  posted.length = 0;
  reportFromSettings();
  logWarn("[ui] slow");
  logInfo("[ui] ready");
  assert.deepEqual(
    posted.map((m) => [m.cmd, m.args.level, m.args.message]),
    [
      ["plugin:log|log", 5, "[settings] save failed"],
      ["plugin:log|log", 4, "[ui] slow"],
      ["plugin:log|log", 3, "[ui] ready"],
    ],
  );
  assert.match(posted[0].args.location, /^reportFromSettings@file:\/\/.*log\.test\.mjs:\d+:\d+$/);
  assert.deepEqual(Object.keys(posted[0].args).sort(), ["level", "location", "message"]);
});

test("a refused log call is dropped, not reported again", async () => {
  const unhandled = [];
  const onUnhandled = (reason) => unhandled.push(reason);
  process.on("unhandledRejection", onUnhandled);
  answerWith = { ok: false, error: "not allowed" };
  posted.length = 0;
  logError("[ui] something broke");
  await new Promise((resolve) => setTimeout(resolve, 20));
  process.off("unhandledRejection", onUnhandled);
  answerWith = { ok: true, value: null };
  assert.equal(posted.length, 1);
  assert.deepEqual(unhandled, []);
});
