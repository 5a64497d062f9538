#!/usr/bin/env node
// Builds the front end: content-hashed scripts, the style sheets and the fonts under
// /assets/, the documents (/index.html, the shell of every window but the
// recording pill, and /pill.html, the pill's), the page icon and the font licences.
//
//   node build.mjs [--outdir DIR]      (default: dist/ beside this file)

import * as esbuild from "esbuild";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const modules = path.join(here, "node_modules");

// Our file names for the packaged variable faces; the weight ranges are declared in fonts.css.
const k_fonts = {
  "inter-latin.woff2": "@fontsource-variable/inter/files/inter-latin-wght-normal.woff2",
  "inter-latin-ext.woff2": "@fontsource-variable/inter/files/inter-latin-ext-wght-normal.woff2",
  "source-serif-4-latin.woff2": "@fontsource-variable/source-serif-4/files/source-serif-4-latin-wght-normal.woff2",
  "source-serif-4-latin-ext.woff2": "@fontsource-variable/source-serif-4/files/source-serif-4-latin-ext-wght-normal.woff2",
  "source-serif-4-italic-latin.woff2": "@fontsource-variable/source-serif-4/files/source-serif-4-latin-wght-italic.woff2",
  "source-serif-4-italic-latin-ext.woff2":
    "@fontsource-variable/source-serif-4/files/source-serif-4-latin-ext-wght-italic.woff2",
  "jetbrains-mono-latin.woff2": "@fontsource-variable/jetbrains-mono/files/jetbrains-mono-latin-wght-normal.woff2",
  "jetbrains-mono-latin-ext.woff2":
    "@fontsource-variable/jetbrains-mono/files/jetbrains-mono-latin-ext-wght-normal.woff2",
};

// Each document and its entry script. The pill's page is loaded from the start
// and stays loaded, so it gets a small script and style sheet of its own.
const k_documents = [
  { html: "index.html", entry: "src/main.ts", out: "index" },
  { html: "pill.html", entry: "src/pill.tsx", out: "pill" },
];

// The scripts of the windows that load their screen on demand (see src/screens.tsx).
const k_window_scripts = ["LangPill", "TranslateMenu", "TranslatePreview", "RewritePrompt", "MeetingWindow"];

// The SIL Open Font License texts the font packages ship.
const k_licenses = {
  "OFL-inter.txt": "@fontsource-variable/inter/LICENSE",
  "OFL-source-serif-4.txt": "@fontsource-variable/source-serif-4/LICENSE",
  "OFL-jetbrains-mono.txt": "@fontsource-variable/jetbrains-mono/LICENSE",
};

// Everything comes from the application itself. Screens set inline styles only
// through the style object (CSSOM), which style-src does not restrict, so no
// 'unsafe-inline' is needed. Pictures and recordings the user attaches to a
// report are shown from object URLs of their bytes, hence blob: for images and media.
const k_content_security_policy = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self'",
  "font-src 'self'",
  "img-src 'self' blob:",
  "media-src 'self' blob:",
  "connect-src 'self'",
  "object-src 'none'",
  "base-uri 'self'",
  "form-action 'none'",
].join("; ");

function parseArgs(argv) {
  const options = { outdir: path.join(here, "dist") };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === "--outdir" && i + 1 < argv.length) options.outdir = path.resolve(argv[++i]);
    else throw new Error(`unknown argument: ${argv[i]}`);
  }
  return options;
}

const fontPlugin = {
  name: "vesk-fonts",
  setup(build) {
    build.onResolve({ filter: /^vesk-font:/ }, (args) => {
      const name = args.path.slice("vesk-font:".length);
      if (!(name in k_fonts)) return { errors: [{ text: `unknown font file "${name}"` }] };
      // The virtual path keeps our file name, which the asset name template uses.
      return { path: `/fonts/${name}`, namespace: "vesk-font", pluginData: { name } };
    });
    build.onLoad({ filter: /.*/, namespace: "vesk-font" }, (args) => ({
      contents: fs.readFileSync(path.join(modules, k_fonts[args.pluginData.name])),
      loader: "file",
    }));
  },
};

async function build({ outdir }) {
  if (!fs.existsSync(path.join(modules, "esbuild"))) {
    throw new Error(`dependencies missing: run "npm ci" in ${here}`);
  }
  fs.rmSync(outdir, { recursive: true, force: true });
  const assets = path.join(outdir, "assets");

  const result = await esbuild.build({
    absWorkingDir: here,
    // The scripts loaded on demand are entries too, so each keeps its own name (and the
    // restart module is built before any screen imports it).
    entryPoints: [
      ...k_documents.map(({ entry, out }) => ({ in: entry, out })),
      ...k_window_scripts.map((name) => ({ in: `src/windows/${name}.tsx`, out: name })),
      { in: "src/update/restart.ts", out: "restart" },
    ],
    outdir: assets,
    bundle: true,
    splitting: true,
    format: "esm",
    target: ["es2022", "chrome110", "safari16"],
    entryNames: "[name]-[hash]",
    chunkNames: "shared-[hash]",
    assetNames: "[name]-[hash]",
    jsx: "automatic",
    jsxImportSource: "preact",
    loader: { ".woff2": "file", ".svg": "file" },
    // Identifiers stay readable: the log names the calling function from the stack.
    minifyWhitespace: true,
    minifySyntax: true,
    legalComments: "none",
    charset: "utf8",
    metafile: true,
    logLevel: "warning",
    plugins: [fontPlugin],
  });

  const outputs = result.metafile.outputs;
  const url = (file) => `/assets/${path.basename(file)}`;
  const template = fs.readFileSync(path.join(here, "index.html"), "utf8");
  for (const { html, entry } of k_documents) {
    const script = Object.keys(outputs).find((file) => outputs[file].entryPoint === entry);
    if (script === undefined || outputs[script].cssBundle === undefined) {
      throw new Error(`build produced no script or style sheet for ${entry}`);
    }
    const preloads = outputs[script].imports
      .filter((imported) => imported.kind === "import-statement")
      .map((imported) => `    <link rel="modulepreload" href="${url(imported.path)}" />\n`)
      .join("");
    const document = template
      .replace("%CONTENT_SECURITY_POLICY%", k_content_security_policy)
      .replace("%STYLESHEET%", url(outputs[script].cssBundle))
      .replace("%PRELOADS%", preloads)
      .replace("%MAIN_SCRIPT%", url(script));
    fs.writeFileSync(path.join(outdir, html), document);
  }

  for (const name of fs.readdirSync(path.join(here, "public"))) {
    fs.copyFileSync(path.join(here, "public", name), path.join(outdir, name));
  }
  fs.mkdirSync(path.join(outdir, "licenses"), { recursive: true });
  for (const [name, source] of Object.entries(k_licenses)) {
    fs.copyFileSync(path.join(modules, source), path.join(outdir, "licenses", name));
  }
}

try {
  await build(parseArgs(process.argv.slice(2)));
} catch (error) {
  console.error(`build failed: ${error.message}`);
  process.exit(1);
}
