// The onboarding (.fr) and meeting (.mt) style blocks, checked through computed
// styles on a small fixture inserted into the main window. Needs dist/ (npm run
// test:browser builds it).

import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { openWindow, signedInMainAnswers, useBrowser } from "./harness.mjs";

useBrowser();

// [tag, class names, ...children]; every element is found again by its `data-k`,
// which is its class list unless the node gives one as { k }.
const k_fixture = [
  ["div", "fr",
    ["div", "fr-titlebar", ["ol", "fr-steps", ["li", "fr-step done", "one"], ["li", "fr-step current", "two"]]],
    ["div", "fr-body",
      ["div", "fr-col",
        ["button", "fr-btn", "Next"],
        ["button", "fr-btn wide", "Continue"],
        ["button", "fr-btn ghost", "Back"],
        ["span", "fr-kbd", "Fn"],
        ["div", "fr-kb", ["div", "fr-kb-row", ["button", "fr-key sel", "fn"], ["button", "fr-key opt", "ctrl"]]],
        ["span", "fr-spin"],
        ["span", "fr-switch flip"],
      ],
      ["div", "fr-art",
        ["div", "fr-rings", ["span", "", { k: "ring" }]],
        ["div", "fr-desk", ["div", "fr-menubar", "File"], ["span", "fr-pill idle", "idle"]],
      ],
    ],
  ],
  ["div", "fr fr-full", { k: "fr-full" }, ["div", "fr-body", ["div", "fr-col", { k: "fr-full-col" }]]],
  ["div", "mt",
    ["button", "mt-btn ghost", "Stop"],
    ["span", "mt-chip me", "Me"],
    ["select", "mt-lang", ["option", "", "English"]],
    ["span", "mt-rec"],
    ["span", "mt-rec paused"],
    ["span", "mt-spin"],
    ["div", "mt-notes", ["div", "mt-notes-body", ["div", "", "main"], ["div", "", "side"]]],
    ["div", "mt-notes one", { k: "mt-notes-one" }, ["div", "mt-notes-body", { k: "one-body" }, ["div", "", "main"]]],
    ["div", "mt-live", ["div", "mt-panes", ["div", "mt-pane", { k: "pane-1" }], ["div", "mt-pane", { k: "pane-2" }]]],
  ],
];

async function openFixture() {
  const w = await openWindow({ label: "main", answers: signedInMainAnswers() });
  await w.page.getByRole("banner").getByText("Vesk", { exact: true }).waitFor();
  await w.page.evaluate((trees) => {
    const build = ([tag, className, ...rest]) => {
      const element = document.createElement(tag);
      element.className = className;
      element.dataset.k = className;
      for (const child of rest) {
        if (typeof child === "string") element.append(child);
        else if (Array.isArray(child)) element.append(build(child));
        else element.dataset.k = child.k;
      }
      return element;
    };
    for (const tree of trees) document.body.append(build(tree));
  }, k_fixture);
  const style = (key, property, pseudo = null) =>
    w.page.evaluate(
      ([k, p, s]) => getComputedStyle(document.querySelector(`[data-k="${k}"]`), s)[p],
      [key, property, pseudo],
    );
  return { ...w, style };
}

// Colours as the browser reports them, parsed so that "#f4efe7bf" and
// "rgba(244, 239, 231, 0.75)" compare equal within the 8-bit alpha step.
function parseColour(text) {
  const hex = /^#([0-9a-f]{6})([0-9a-f]{2})?$/i.exec(text);
  if (hex) {
    const n = (i) => parseInt(hex[1].slice(i, i + 2), 16);
    return [n(0), n(2), n(4), hex[2] ? parseInt(hex[2], 16) / 255 : 1];
  }
  const fn = /^rgba?\(([^)]*)\)$/.exec(text.trim());
  assert.ok(fn, `not a colour: ${text}`);
  const [r, g, b, a = 1] = fn[1].split(",").map(Number);
  return [r, g, b, a];
}
function sameColour(actual, expected, what) {
  const [a, e] = [parseColour(actual), parseColour(expected)];
  const close = a.slice(0, 3).every((v, i) => v === e[i]) && Math.abs(a[3] - e[3]) < 0.004;
  assert.ok(close, `${what}: ${actual}, expected ${expected}`);
}

// [root, variable, day, night]
const k_variables = [
  ["fr", "--fr-bg", "#F4EFE7", "#0E1218"],
  ["fr", "--fr-panel", "#EAE2D4", "#161B22"],
  ["fr", "--fr-stone", "#C9BFAE", "#2A313B"],
  ["fr", "--fr-raised", "rgba(255,255,255,.55)", "rgba(244,239,231,.035)"],
  ["fr", "--fr-fg", "#1B1916", "#F4EFE7"],
  ["fr", "--fr-fg-soft", "#3A3530", "#D9D2C6"],
  ["fr", "--fr-fg-mute", "#6B645A", "#9A9184"],
  ["fr", "--fr-fg-faint", "#8C8478", "#6E675C"],
  ["fr", "--fr-accent", "#B7522F", "#B7522F"],
  ["fr", "--fr-accent-text", "#A04624", "#D2693F"],
  ["fr", "--fr-accent-soft", "rgba(183,82,47,.14)", "rgba(183,82,47,.18)"],
  ["fr", "--fr-hair", "rgba(27,25,22,.12)", "rgba(244,239,231,.08)"],
  ["fr", "--fr-hair-strong", "rgba(27,25,22,.22)", "rgba(244,239,231,.18)"],
  ["fr", "--fr-btn-bg", "#1B1916", "#F4EFE7"],
  ["fr", "--fr-btn-fg", "#F4EFE7", "#1B1916"],
  ["fr", "--fr-success", "#3F7D4A", "#7FBF8A"],
  ["fr", "--fr-mini-bg", "#F6F4F1", "#2a2a2c"],
  ["fr", "--fr-mini-fg", "#1d1d1f", "#f2f2f2"],
  ["fr", "--fr-mini-line", "rgba(0,0,0,.08)", "rgba(255,255,255,.08)"],
  ["mt", "--mt-card", "rgba(255,255,255,.55)", "rgba(244,239,231,.04)"],
  ["mt", "--mt-accent-soft", "rgba(183,82,47,.14)", "rgba(183,82,47,.16)"],
  ["mt", "--mt-warn-soft", "rgba(181,136,43,.16)", "rgba(181,136,43,.16)"],
  ["mt", "--mt-ok-soft", "rgba(63,125,74,.14)", "rgba(63,125,74,.14)"],
  ["mt", "--mt-ok", "#3F7D4A", "#7FBF8A"],
  ["mt", "--mt-rec", "#D23B2A", "#D23B2A"],
  ["mt", "--mt-me", "#1B1916", "#F4EFE7"],
  ["mt", "--mt-me-fg", "#F4EFE7", "#0E1218"],
  ["mt", "--mt-danger", "#9C2F1B", "#9C2F1B"],
];

// The illustration pieces and the select's chevron: [key, property, day, night].
const k_theme_pieces = [
  ["fr-desk", "backgroundImage",
    "linear-gradient(160deg, rgb(217, 207, 189), rgb(185, 173, 151))",
    "linear-gradient(160deg, rgb(29, 36, 48), rgb(11, 14, 19))"],
  ["fr-menubar", "backgroundColor", "#f4efe7bf", "#1e1e20cc"],
  ["fr-menubar", "color", "#1d1d1f", "#eeeeee"],
  ["fr-pill idle", "backgroundColor", "#f4efe7db", "#161b22e0"],
  ["fr-pill idle", "color", "#6b645a", "#9a9184"],
];

// Each variable resolved through a real property on a probe inside its root.
async function readTheme(w) {
  const colours = await w.page.evaluate((rows) => {
    return rows.map(([root, name]) => {
      const probe = document.createElement("i");
      probe.style.backgroundColor = `var(${name})`;
      document.querySelector(`[data-k="${root}"]`).append(probe);
      const value = getComputedStyle(probe).backgroundColor;
      probe.remove();
      return value;
    });
  }, k_variables);
  const pieces = [];
  for (const [key, property] of k_theme_pieces) pieces.push(await w.style(key, property));
  return { colours, pieces, chevron: await w.style("mt-lang", "backgroundImage") };
}

function checkTheme(read, night, when) {
  k_variables.forEach(([, name, day, dark], i) => sameColour(read.colours[i], night ? dark : day, `${when} ${name}`));
  k_theme_pieces.forEach(([key, property, day, dark], i) => {
    const expected = night ? dark : day;
    if (property === "backgroundImage") assert.equal(read.pieces[i], expected, `${when} ${key}`);
    else sameColour(read.pieces[i], expected, `${when} ${key} ${property}`);
  });
  assert.match(read.chevron, night ? /select-chevron-night-\w+\.svg/ : /select-chevron-day-\w+\.svg/, when);
}

const setTheme = async (w, theme) => {
  await w.event("theme-changed", theme);
  await w.page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
};

describe("onboarding and meeting blocks", () => {
  test("their variables and illustrations follow the theme at once, auto with the system", async () => {
    const w = await openFixture();
    checkTheme(await readTheme(w), false, "day");
    await setTheme(w, "night");
    checkTheme(await readTheme(w), true, "night");
    await setTheme(w, "auto");
    checkTheme(await readTheme(w), false, "auto, light system");
    await w.page.emulateMedia({ colorScheme: "dark" });
    checkTheme(await readTheme(w), true, "auto, dark system");
    await w.page.emulateMedia({ colorScheme: "light" });
    checkTheme(await readTheme(w), false, "auto, light again");

    // The chevron is a file of our own, so the style-src/img-src policy holds.
    await w.page.waitForFunction(() => performance.getEntriesByType("resource").some((e) => e.name.includes("chevron-night")));
    assert.ok(w.requested().some((p) => /^\/assets\/select-chevron-night-\w+\.svg$/.test(p)));
    assert.deepEqual(await w.violations(), []);
    await w.page.close();
  });

  test("components have their measurements", async () => {
    const w = await openFixture();
    // [key, property, expected]
    const cases = [
      ["fr-btn", "height", "38px"],
      ["fr-btn", "padding", "0px 18px"],
      ["fr-btn wide", "height", "44px"],
      ["fr-btn wide", "fontSize", "14px"],
      ["fr-art", "width", "300px"],
      ["fr-col", "padding", "12px 40px 28px 44px"],
      ["fr-full-col", "padding", "12px 44px 28px"],
      ["fr-steps", "top", "14px"],
      ["fr-kbd", "height", "20px"],
      ["fr-key sel", "height", "44px"],
      ["fr-key sel", "borderRadius", "7px"],
      ["fr-key sel", "transform", "matrix(1, 0, 0, 1, 0, 1)"],
      ["fr-spin", "width", "18px"],
      ["fr", "userSelect", "none"],
      ["fr", "position", "fixed"],
      // The block's plain-button reset must not take the buttons' own padding.
      ["mt-btn ghost", "height", "32px"],
      ["mt-btn ghost", "padding", "0px 14px"],
      ["mt-chip me", "height", "22px"],
      ["mt-lang", "height", "32px"],
      ["mt-lang", "padding", "0px 30px 0px 14px"],
      ["mt-lang", "maxWidth", "176px"],
      ["mt-rec", "width", "12px"],
      ["mt-rec", "animationName", "mtPulse"],
      ["mt-rec paused", "animationName", "none"],
      ["mt-spin", "width", "14px"],
    ];
    for (const [key, property, expected] of cases) {
      assert.equal(await w.style(key, property), expected, `${key} ${property}`);
    }
    sameColour(await w.style("mt-chip me", "backgroundColor"), "#1b1916", "me chip background");
    sameColour(await w.style("mt-chip me", "color"), "#f4efe7", "me chip text");
    sameColour(await w.style("mt-rec paused", "backgroundColor"), "#6b645a", "paused dot");
    sameColour(await w.style("fr-step current", "backgroundColor", "::before"), "#b7522f", "current step");
    sameColour(await w.style("fr-key sel", "backgroundColor", "::after"), "#b7522f", "chosen key dot");

    // Keyboard focus draws each block's ring, over the ghost buttons' own ring.
    await w.page.keyboard.press("Tab");
    for (const key of ["fr-btn ghost", "mt-btn ghost"]) {
      await w.page.evaluate((k) => document.querySelector(`[data-k="${k}"]`).focus(), key);
      const focused = { outline: await w.style(key, "outlineStyle"), ring: await w.style(key, "boxShadow") };
      assert.equal(focused.outline, "none", key);
      assert.match(focused.ring, /^rgba\(183, 82, 47, 0\.45\d*\) 0px 0px 0px 3px$/, key);
    }
    await w.page.close();
  });

  test("reduced motion stops the onboarding, rests the switch on and the rings faint; meetings run once", async () => {
    const w = await openFixture();
    const motion = async () => ({
      spin: await w.style("fr-spin", "animationName"),
      rise: await w.style("fr-col", "animationName"),
      ring: await w.style("ring", "animationName"),
      flip: await w.style("fr-switch flip", "animationName"),
      knob: await w.style("fr-switch flip", "animationName", "::after"),
      meeting: await w.style("mt-spin", "animationName"),
    });
    assert.deepEqual(await motion(), {
      spin: "frOrbit", rise: "frRise", ring: "frRing", flip: "frFlipBg", knob: "frFlip", meeting: "mtOrbit",
    });

    await w.page.emulateMedia({ reducedMotion: "reduce" });
    assert.deepEqual(await motion(), {
      spin: "none", rise: "none", ring: "none", flip: "none", knob: "none", meeting: "mtOrbit",
    });
    assert.equal(await w.style("fr-btn", "transitionProperty"), "opacity");
    assert.equal(await w.style("fr-btn", "transitionDuration"), "0.12s");
    assert.equal(await w.style("fr-key sel", "transitionProperty"), "opacity");
    sameColour(await w.style("fr-switch flip", "backgroundColor"), "#2f7cf6", "resting switch");
    // The knob starts 2 px in and moves 14 px: it rests at 16 px.
    assert.equal(await w.style("fr-switch flip", "left", "::after"), "2px");
    assert.equal(await w.style("fr-switch flip", "transform", "::after"), "matrix(1, 0, 0, 1, 14, 0)");
    // Opacity may still fade into place over the .12 s left to it.
    await w.page.waitForFunction(() => getComputedStyle(document.querySelector('[data-k="ring"]')).opacity === "0.25");
    assert.equal(await w.style("fr-col", "opacity"), "1");
    // The meeting block keeps its animations under the global rule: one short run.
    assert.ok(parseFloat(await w.style("mt-spin", "animationDuration")) < 0.001);
    assert.equal(await w.style("mt-rec", "animationIterationCount"), "1");
    await w.page.close();
  });

  test("narrow windows stack the meeting panes and drop the notes' side column", async () => {
    const w = await openFixture();
    const layout = () =>
      w.page.evaluate(() => {
        const rect = (k) => document.querySelector(`[data-k="${k}"]`).getBoundingClientRect();
        const [one, two] = [rect("pane-1"), rect("pane-2")];
        const columns = (k) =>
          getComputedStyle(document.querySelector(`[data-k="${k}"]`)).gridTemplateColumns.split(" ").length;
        const second = getComputedStyle(document.querySelector('[data-k="pane-2"]'));
        return {
          stacked: two.top >= one.bottom,
          equal: Math.abs(one.width - two.width) < 1 && Math.abs(one.height - two.height) < 1,
          hairline: second.borderTopWidth === "1px" ? "top" : second.borderLeftWidth === "1px" ? "left" : "none",
          notes: columns("mt-notes-body"),
          one: columns("one-body"),
        };
      });
    // [window width, panes stacked, hairline of the second pane, notes columns]
    const cases = [
      [600, true, "top", 1],
      [601, false, "left", 1],
      [720, false, "left", 1],
      [721, false, "left", 2],
    ];
    for (const [width, stacked, hairline, notes] of cases) {
      await w.page.setViewportSize({ width, height: 600 });
      assert.deepEqual(await layout(), { stacked, equal: true, hairline, notes, one: 1 }, `width ${width}`);
    }
    await w.page.close();
  });
});
