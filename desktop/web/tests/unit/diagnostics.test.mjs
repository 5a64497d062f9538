import assert from "node:assert/strict";
import { describe, test } from "node:test";
import {
  describeUncaughtError,
  describeUnhandledRejection,
  stackFrameLocation,
  stackHint,
  stripTerminalEscapes,
} from "../../src/diagnostics.ts";

const v8Stack = [
  "Error: boom",
  "    at write (http://app/assets/index-AAAA1111.js:3:17)",
  "    at logError (http://app/assets/index-AAAA1111.js:2:40)",
  "    at async loadMeetings (http://app/assets/index-AAAA1111.js:9:5)",
  "    at http://app/assets/index-AAAA1111.js:12:1",
  "    at Array.forEach (<anonymous>)",
].join("\n");

const jscStack = [
  "write@vesk://localhost/assets/index-AAAA1111.js:3:17",
  "logError@vesk://localhost/assets/index-AAAA1111.js:2:40",
  "loadMeetings@vesk://localhost/assets/index-AAAA1111.js:9:5",
  "@vesk://localhost/assets/index-AAAA1111.js:12:1",
  "forEach@[native code]",
  "module code@vesk://localhost/assets/index-AAAA1111.js:20:3",
].join("\n");

function errorWithStack(message, stack) {
  const error = new Error(message);
  error.stack = stack;
  return error;
}

describe("stackHint", () => {
  const cases = [
    ["V8 stack", errorWithStack("boom", v8Stack), "at write (http://app/assets/index-AAAA1111.js:3:17)"],
    ["JavaScriptCore stack", errorWithStack("boom", jscStack), "write@vesk://localhost/assets/index-AAAA1111.js:3:17"],
    ["stack without a position", errorWithStack("boom", "Error: boom\n    at native"), ""],
    ["error without stack", errorWithStack("boom", undefined), ""],
    ["not an error object", { stack: "at f (x.js:1:2)" }, ""],
    ["a string", "x.js:1:2", ""],
    ["nothing", undefined, ""],
  ];
  for (const [name, value, expected] of cases) {
    test(name, () => assert.equal(stackHint(value), expected));
  }
});

describe("stackFrameLocation", () => {
  const cases = [
    ["V8 named frame", v8Stack, 1, "logError@http://app/assets/index-AAAA1111.js:2:40"],
    ["V8 async frame", v8Stack, 2, "loadMeetings@http://app/assets/index-AAAA1111.js:9:5"],
    ["V8 unnamed frame", v8Stack, 3, "<anonymous>@http://app/assets/index-AAAA1111.js:12:1"],
    ["V8 native frame says nothing", v8Stack, 4, undefined],
    ["JavaScriptCore named frame", jscStack, 1, "logError@vesk://localhost/assets/index-AAAA1111.js:2:40"],
    ["JavaScriptCore unnamed frame", jscStack, 3, "<anonymous>@vesk://localhost/assets/index-AAAA1111.js:12:1"],
    ["JavaScriptCore native frame says nothing", jscStack, 4, undefined],
    ["JavaScriptCore module code", jscStack, 5, "module code@vesk://localhost/assets/index-AAAA1111.js:20:3"],
    ["deeper than the stack", v8Stack, 9, undefined],
    ["no stack", undefined, 0, undefined],
  ];
  for (const [name, stack, depth, expected] of cases) {
    test(name, () => assert.equal(stackFrameLocation(stack, depth), expected));
  }

  test("a V8 message spanning lines is not taken for a frame", () => {
    const stack = "Error: first line\nsecond line 1:2\n    at caller (http://app/a.js:5:6)";
    assert.equal(stackFrameLocation(stack, 0), "caller@http://app/a.js:5:6");
  });
});

describe("stripTerminalEscapes", () => {
  const cases = [
    ["colours", "\u001b[1m\u001b[31mERROR\u001b[0m engine failed", "ERROR engine failed"],
    ["256 and true colour", "\u001b[38;5;208morange\u001b[48;2;1;2;3m\u001b[m", "orange"],
    ["cursor and erase", "\u001b[2K\u001b[1Gprogress 50%\u001b[?25l", "progress 50%"],
    ["window title ended by BEL", "\u001b]0;vesk\u0007ready", "ready"],
    ["hyperlink ended by ST", "\u001b]8;;https://x\u001b\\link\u001b]8;;\u001b\\", "link"],
    ["8-bit CSI", "\u009b31mred\u009b0m", "red"],
    ["charset selection and keypad mode", "\u001b(B\u001b=text", "text"],
    ["lone escape at the end", "cut off\u001b", "cut off"],
    ["plain text with layout and non-ASCII", "line 1\n\tžluťoučký kůň – 10:20", "line 1\n\tžluťoučký kůň – 10:20"],
  ];
  for (const [name, input, expected] of cases) {
    test(name, () => assert.equal(stripTerminalEscapes(input), expected));
  }
});

describe("global failure messages", () => {
  test("uncaught error with a stack names the position and the hint", () => {
    const error = errorWithStack("boom", v8Stack);
    const text = describeUncaughtError({ message: "Uncaught Error: boom", filename: "http://app/a.js", lineno: 3, colno: 17, error });
    assert.equal(text, "unhandled error: boom (http://app/a.js:3:17) at write (http://app/assets/index-AAAA1111.js:3:17)");
  });

  test("uncaught error without a stack has no trailing blank", () => {
    const text = describeUncaughtError({ message: "Script error.", filename: "", lineno: 0, colno: 0, error: null });
    assert.equal(text, "unhandled error: Script error. (:0:0)");
  });

  const rejections = [
    ["a string", "offline", "unhandled promise rejection: offline"],
    ["an error", errorWithStack("gone", jscStack), "unhandled promise rejection: Error: gone write@vesk://localhost/assets/index-AAAA1111.js:3:17"],
    ["nothing", undefined, "unhandled promise rejection: undefined"],
    ["an object that cannot be printed", Object.create(null), "unhandled promise rejection: [object Object]"],
  ];
  for (const [name, reason, expected] of rejections) {
    test(`rejection with ${name}`, () => assert.equal(describeUnhandledRejection(reason), expected));
  }
});
