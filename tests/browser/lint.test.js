// The page's scripts pass the linter (ESLint's recommended rules and a few
// of ours) and are formatted as Prettier formats them, with the options of
// web/.prettierrc.json.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");

const modules = process.env.ZUMI_NODE_MODULES;
if (!modules) throw new Error("ZUMI_NODE_MODULES is not set (the tests are run through ctest)");
const { ESLint } = require(path.join(modules, "eslint"));
const js = require(path.join(modules, "@eslint/js"));
const globals = require(path.join(modules, "globals"));
const prettier = require(path.join(modules, "prettier"));

const web = path.join(__dirname, "..", "..", "web");
const scripts = fs
  .readdirSync(web)
  .filter((f) => f.endsWith(".js"))
  .map((f) => path.join(web, f));

const config = [
  js.configs.recommended,
  {
    files: ["**/*.js"],
    languageOptions: { ecmaVersion: 2024, sourceType: "module", globals: { ...globals.browser } },
    rules: {
      // A caught error is handled or reported, never dropped unseen.
      "no-empty": ["error", { allowEmptyCatch: false }],
      "no-unused-vars": ["error", { caughtErrors: "none" }],
      eqeqeq: "error",
      "no-var": "error",
      "prefer-const": "error",
    },
  },
  {
    // The highlighter's worker is a classic worker script.
    files: ["**/highlight-worker.js"],
    languageOptions: { sourceType: "script", globals: { ...globals.worker } },
  },
];

test("the page's scripts pass the linter", async () => {
  const eslint = new ESLint({ cwd: web, overrideConfigFile: true, overrideConfig: config });
  const results = await eslint.lintFiles(scripts);
  const problems = results.flatMap((r) =>
    r.messages.map((m) => `${path.basename(r.filePath)}:${m.line}:${m.column} ${m.message} (${m.ruleId})`),
  );
  assert.deepEqual(problems, []);
});

test("the page's scripts are formatted", async () => {
  const options = JSON.parse(fs.readFileSync(path.join(web, ".prettierrc.json"), "utf8"));
  const unformatted = [];
  for (const file of scripts) {
    const source = fs.readFileSync(file, "utf8");
    if (!(await prettier.check(source, { ...options, filepath: file }))) unformatted.push(path.basename(file));
  }
  assert.deepEqual(unformatted, [], "run prettier --write on these files");
});
