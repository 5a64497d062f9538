// The page's readers over the fuzzing corpus once (tests/run-fuzz.mjs mutates it
// for longer): every seed and every input a fuzzing run once found failing.
import assert from "node:assert/strict";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import { corpusFiles, runCorpus } from "../fuzz/parsers.mjs";

// This file runs bundled from build/unit.
const k_corpus = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../core/fuzz/corpus/web_parsers");

test("every reader takes every input of the corpus", () => {
  assert.ok(corpusFiles(k_corpus).length > 0, k_corpus);
  assert.deepEqual(runCorpus(k_corpus), []);
});
