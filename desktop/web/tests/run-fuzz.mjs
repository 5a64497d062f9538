#!/usr/bin/env node
// Fuzzes the page's own readers (tests/fuzz/parsers.mjs) with the corpus of a
// folder: every file once, then seeded mutations of them for a given time.
// Usage: node tests/run-fuzz.mjs CORPUS_DIR [SECONDS] [SEED] [FAILED_DIR]
// Prints the run time, the inputs per second and the findings; exits 1 on one,
// and writes the failing input to FAILED_DIR when given.

import * as esbuild from "esbuild";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const web = path.dirname(here);
const [corpus, secondsArg = "0", seedArg = "1", failedDir] = process.argv.slice(2);
if (!corpus) {
  console.error("usage: node tests/run-fuzz.mjs CORPUS_DIR [SECONDS] [SEED] [FAILED_DIR]");
  process.exit(2);
}
const seconds = Number(secondsArg);
const seed = Number(seedArg);
if (!Number.isFinite(seconds) || seconds < 0 || !Number.isInteger(seed)) {
  console.error("SECONDS is a number of seconds, SEED a whole number");
  process.exit(2);
}

const outfile = path.join(web, "build", "fuzz", "parsers.mjs");
await esbuild.build({
  absWorkingDir: web,
  entryPoints: [path.join(here, "fuzz", "parsers.mjs")],
  outfile,
  bundle: true,
  format: "esm",
  platform: "node",
  target: "node20",
  jsx: "automatic",
  jsxImportSource: "preact",
  external: ["node:*"],
  logLevel: "warning",
});
const fuzz = await import(pathToFileURL(outfile).href);

const started = Date.now();
const corpusFailures = fuzz.runCorpus(path.resolve(corpus));
let runs = fuzz.corpusFiles(path.resolve(corpus)).length;
let found = corpusFailures;
let file = null;
if (found.length === 0 && seconds > 0) {
  const result = fuzz.fuzzFor(path.resolve(corpus), seconds, seed, failedDir && path.resolve(failedDir));
  runs += result.runs;
  found = result.failures;
  file = result.file;
}
const elapsed = (Date.now() - started) / 1000;
console.log(`web_parsers: ${runs} inputs in ${elapsed.toFixed(1)} s, ${Math.round(runs / Math.max(elapsed, 0.001))} per second, ` +
  `${fuzz.k_reader_names.length} readers, seed ${seed}, ${found.length === 0 ? "no findings" : "FOUND"}`);
for (const f of found) console.log(f);
if (file) console.log(`failing input: ${file}`);
process.exit(found.length === 0 ? 0 : 1);
