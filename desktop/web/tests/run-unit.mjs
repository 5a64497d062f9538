#!/usr/bin/env node
// Bundles each tests/unit/*.test.mjs (which import the TypeScript sources directly)
// for Node, then runs them with Node's own test runner.

import * as esbuild from "esbuild";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const web = path.dirname(here);
const outdir = path.join(web, "build", "unit");
const tests = fs
  .readdirSync(path.join(here, "unit"))
  .filter((name) => name.endsWith(".test.mjs"))
  .sort();

fs.rmSync(outdir, { recursive: true, force: true });
await esbuild.build({
  absWorkingDir: web,
  entryPoints: tests.map((name) => path.join(here, "unit", name)),
  outdir,
  outExtension: { ".js": ".mjs" },
  bundle: true,
  format: "esm",
  platform: "node",
  target: "node20",
  jsx: "automatic",
  jsxImportSource: "preact",
  external: ["node:*"],
  logLevel: "warning",
});

const run = spawnSync(process.execPath, ["--test", ...tests.map((name) => path.join(outdir, name))], {
  stdio: "inherit",
});
process.exit(run.status ?? 1);
