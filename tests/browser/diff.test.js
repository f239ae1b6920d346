// The line diff of the file tools' cards, run by node on the page's own
// module.
"use strict";

const { test } = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");

const load = () => import(path.join(__dirname, "..", "..", "web", "diff.js"));

// Each row as "<sign><old number>,<new number> <text>".
const rows = (diff) =>
  diff.map((r) => `${{ same: " ", del: "-", add: "+" }[r.kind]}${r.oldNo || ""},${r.newNo || ""} ${r.text}`);

test("line diffs keep the common lines and number both sides", async () => {
  const { lineDiff } = await load();
  const cases = [
    { name: "a written file", before: "", after: "uno\ndos\n", want: ["+,1 uno", "+,2 dos"] },
    { name: "everything removed", before: "uno\ndos", after: "", want: ["-1, uno", "-2, dos"] },
    { name: "no change", before: "a\nb\n", after: "a\nb\n", want: [" 1,1 a", " 2,2 b"] },
    {
      name: "a line replaced: removal first",
      before: "a\nb\nc",
      after: "a\nB\nc",
      want: [" 1,1 a", "-2, b", "+,2 B", " 3,3 c"],
    },
    {
      name: "lines added in the middle and at the end",
      before: "a\nc",
      after: "a\nb\nc\nd",
      want: [" 1,1 a", "+,2 b", " 2,3 c", "+,4 d"],
    },
    {
      name: "a trailing line break is no line of its own",
      before: "x\n",
      after: "x\ny\n",
      want: [" 1,1 x", "+,2 y"],
    },
    { name: "an empty line is a line", before: "a\n\nb", after: "a\nb", want: [" 1,1 a", "-2, ", " 3,2 b"] },
  ];
  for (const c of cases) assert.deepEqual(rows(lineDiff(c.before, c.after)), c.want, c.name);
});

test("a diff too large to match shows all removed, then all added", async () => {
  const { lineDiff } = await load();
  const before = Array.from({ length: 3000 }, (_, i) => `old ${i}`).join("\n");
  const after = Array.from({ length: 3000 }, (_, i) => (i === 0 ? "old 0" : `new ${i}`)).join("\n");
  const diff = lineDiff(before, after);
  assert.equal(diff.length, 6000);
  assert.deepEqual([diff[0].kind, diff[2999].kind, diff[3000].kind, diff[5999].kind], ["del", "del", "add", "add"]);
  assert.deepEqual([diff[3000].newNo, diff[5999].newNo], [1, 3000]);
});
