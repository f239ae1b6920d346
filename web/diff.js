// Line diffs for the cards of the file tools: what an edit replaced, what a
// write put in the file.

// Above this many line pairs the lines are shown as all removed, then all
// added, instead of being matched (the table would take too long).
const kMaxPairs = 4_000_000;

const linesOf = (text) => {
  const lines = text.split("\n");
  if (lines.length > 1 && lines[lines.length - 1] === "") lines.pop();
  return lines;
};

// The lines of `before` and `after` as a list of {kind: "same" | "del" |
// "add", oldNo, newNo, text}: the longest common run of lines kept, the rest
// removed or added. Line numbers count from 1 in each text (0 where a line
// has none on that side).
export function lineDiff(before, after) {
  const a = before === "" ? [] : linesOf(before);
  const b = after === "" ? [] : linesOf(after);
  const out = [];
  if (a.length * b.length > kMaxPairs) {
    a.forEach((text, i) => out.push({ kind: "del", oldNo: i + 1, newNo: 0, text }));
    b.forEach((text, i) => out.push({ kind: "add", oldNo: 0, newNo: i + 1, text }));
    return out;
  }
  // common[i][j]: the longest common run of a[i..] and b[j..].
  const common = Array.from({ length: a.length + 1 }, () => new Uint32Array(b.length + 1));
  for (let i = a.length - 1; i >= 0; i--) {
    for (let j = b.length - 1; j >= 0; j--) {
      common[i][j] = a[i] === b[j] ? common[i + 1][j + 1] + 1 : Math.max(common[i + 1][j], common[i][j + 1]);
    }
  }
  let i = 0;
  let j = 0;
  while (i < a.length || j < b.length) {
    if (i < a.length && j < b.length && a[i] === b[j]) {
      out.push({ kind: "same", oldNo: i + 1, newNo: j + 1, text: a[i] });
      i++;
      j++;
    } else if (i < a.length && (j === b.length || common[i + 1][j] >= common[i][j + 1])) {
      out.push({ kind: "del", oldNo: i + 1, newNo: 0, text: a[i] });
      i++;
    } else {
      out.push({ kind: "add", oldNo: 0, newNo: j + 1, text: b[j] });
      j++;
    }
  }
  return out;
}
