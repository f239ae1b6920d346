#!/usr/bin/env python3
"""Times the grep and glob tools against GNU grep and find on the same tree,
in the same run, interleaved, and checks that both report the same hits.

usage: run_bench.py BENCH_BINARY TREE [--runs N]

BENCH_BINARY is tools_bench (built with -DZUMI_BENCH=ON); TREE comes from
gen_tree.py. For each case it prints the median wall time, the median CPU
time (user + system, the fairer figure on a loaded machine), their ratios
and the peak resident memory of each side. Goals: grep <= 1.0x GNU grep,
glob <= 1.0x find.
"""
import argparse
import json
import os
import re
import statistics
import subprocess
import tempfile
import time

GREP_CASES = [
    ("rare literal", "zumi_rare_marker_42", ["grep", "-rna"]),
    ("common word", "return", ["grep", "-rna"]),
    ("regex with a class", "[A-Z][a-z]*Error", ["grep", "-rna"]),
    ("class, no literal (ERE)", "[A-Z]{3}[0-9]", ["grep", "-rnaE"]),
]


def glob_cases(tree):
    return [
        ("*.h at the root", "*.h", ["find", tree, "-mindepth", "1", "-maxdepth", "1", "-name", "*.h"]),
        ("src/*/*.c", "src/*/*.c",
         ["find", os.path.join(tree, "src"), "-mindepth", "2", "-maxdepth", "2", "-name", "*.c"]),
        ("*/*/*/*.go (whole walk)", "*/*/*/*.go",
         ["find", tree, "-mindepth", "4", "-maxdepth", "4", "-name", "*.go"]),
    ]


def run(cmd, cwd, out_path):
    """Runs cmd with stdout to out_path; returns (wall s, cpu s, max rss KB,
    in-process tool seconds or None). /usr/bin/time reports the peak memory of
    the program itself (a child forked from Python would count Python's)."""
    rss_path, err_path = out_path + ".rss", out_path + ".err"
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        start = time.perf_counter()
        proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss_path] + cmd, cwd=cwd,
                                stdout=out, stderr=err)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
    with open(rss_path) as f:
        rss = int(f.read().split()[-1])
    tool = None
    with open(err_path, "rb") as f:
        m = re.search(rb"tool_seconds ([0-9.]+)", f.read())
        if m:
            tool = float(m.group(1))
    return wall, usage.ru_utime + usage.ru_stime, rss, tool


def count_lines(path):
    n = 0
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            n += chunk.count(b"\n")
    return n


def found(path):
    with open(path, "rb") as f:
        head = f.readline().decode("utf-8", "replace")
    m = re.match(r"Found (\d+) ", head)
    return int(m.group(1)) if m else 0


def measure(label, ours_cmd, ref_cmd, cwd, runs, tmp):
    ours_out, ref_out = os.path.join(tmp, "ours.out"), os.path.join(tmp, "ref.out")
    run(ours_cmd, cwd, ours_out)  # warm-up, and the hit check below
    run(ref_cmd, cwd, ref_out)
    ours_hits, ref_hits = found(ours_out), count_lines(ref_out)
    ours, ref = [], []
    for _ in range(runs):
        ours.append(run(ours_cmd, cwd, ours_out))
        ref.append(run(ref_cmd, cwd, ref_out))
    def med(xs, i):
        return statistics.median(x[i] for x in xs)
    ow, oc, om, ot = med(ours, 0), med(ours, 1), max(x[2] for x in ours), med(ours, 3)
    rw, rc, rm = med(ref, 0), med(ref, 1), max(x[2] for x in ref)
    print("%-24s %8d/%-8d %7.3fs %7.3fs %5.2fx | %6.3fs %6.3fs %5.2fx | %7.3fs %5.2fx | %6d %6d%s"
          % (label, ours_hits, ref_hits, ow, rw, ow / rw, oc, rc, oc / rc if rc else 0, ot,
             ot / rw, om, rm, "" if ours_hits == ref_hits else "  HITS DIFFER"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("tree")
    ap.add_argument("--runs", type=int, default=7)
    a = ap.parse_args()
    binary, tree = os.path.abspath(a.binary), os.path.abspath(a.tree)
    with open("/proc/loadavg") as f:
        print("load average before: " + " ".join(f.read().split()[:3]))
    print("%-24s %-17s %-23s | %-22s | %-13s | %s" % (
        "case", "hits ours/ref", "wall: ours   ref  ratio", "cpu: ours   ref  ratio",
        "call   ratio", "peak KB ours ref"))
    print("(wall and cpu: whole processes; call: the tool call inside our process, against the "
          "reference's wall time)")
    with tempfile.TemporaryDirectory() as tmp:
        print("-- grep tool vs GNU grep (LC_ALL=%s)" % os.environ.get("LC_ALL", os.environ.get("LANG", "")))
        for label, pattern, ref in GREP_CASES:
            ours_cmd = [binary, "--tool", "grep", tree, json.dumps({"pattern": pattern})]
            measure(label, ours_cmd, ref + [pattern, "."], tree, a.runs, tmp)
        print("-- glob tool vs find")
        for label, pattern, ref in glob_cases(tree):
            ours_cmd = [binary, "--tool", "glob", tree, json.dumps({"pattern": pattern})]
            measure(label, ours_cmd, ref, tree, a.runs, tmp)
    with open("/proc/loadavg") as f:
        print("load average after: " + " ".join(f.read().split()[:3]))


if __name__ == "__main__":
    main()
