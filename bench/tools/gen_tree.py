#!/usr/bin/env python3
"""Generates the search benchmark tree: about 20,000 files and 200 MB of
source-like text, some binary files and a version-control-like folder with
binary objects. Deterministic for a given seed.

usage: gen_tree.py DIR [--files N] [--megabytes M] [--seed S]
"""
import argparse
import os
import random

WORDS = (
    "int char void return if else for while struct static const unsigned size_t "
    "buffer length count index value result error status handle request response "
    "config parser token stream reader writer client server session message "
    "ValueError TypeError KeyError IOError RuntimeError printf malloc free memcpy "
    "strlen include define ifdef endif namespace class public private template "
    "def self import from lambda yield async await function let var export "
).split()

RARE = "zumi_rare_marker_42"


def make_line_pool(rng, n):
    pool = []
    for _ in range(n):
        indent = " " * (4 * rng.randint(0, 3))
        kind = rng.random()
        words = rng.choices(WORDS, k=rng.randint(2, 10))
        if kind < 0.15:
            line = indent + "return " + " ".join(words[:3]) + ";"
        elif kind < 0.25:
            line = indent + "// " + " ".join(words)
        elif kind < 0.30:
            line = ""
        elif kind < 0.35:
            line = indent + "raise %s(\"%s\")" % (rng.choice(["ValueError", "KeyError", "IOError"]),
                                                   " ".join(words[:4]))
        elif kind < 0.40:
            line = indent + "x%d = %d;  /* %s */" % (rng.randint(0, 999), rng.randint(0, 99999),
                                                      " ".join(words[:2]))
        else:
            line = indent + "%s(%s);" % (words[0] + "_" + words[1], ", ".join(words[2:]))
        pool.append(line + "\n")
    return pool


def text_blob(rng, pool, size):
    out = []
    total = 0
    while total < size:
        chunk = rng.choices(pool, k=64)
        out.extend(chunk)
        total += sum(len(c) for c in chunk)
    blob = "".join(out)[:size]
    return blob[: blob.rfind("\n") + 1] if "\n" in blob else blob


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--files", type=int, default=20000)
    ap.add_argument("--megabytes", type=int, default=200)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    pool = make_line_pool(rng, 6000)
    budget = a.megabytes * 1000 * 1000

    n_git = a.files // 40          # objects under .git
    n_binary = a.files // 40       # binary files among the sources
    n_big = 20                     # large text files, 1.5 MB each
    n_text = a.files - n_git - n_binary - n_big - 8
    big_size = 1_500_000
    git_size = 8_000
    bin_size = 16_000
    text_budget = budget - n_big * big_size - n_git * git_size - n_binary * bin_size
    text_avg = max(200, text_budget // max(1, n_text))

    written = 0
    files = 0

    def write(rel, data):
        nonlocal written, files
        path = os.path.join(a.dir, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        mode = "wb" if isinstance(data, bytes) else "w"
        with open(path, mode) as f:
            f.write(data)
        written += len(data)
        files += 1

    exts = ["c", "h", "py", "js", "go", "md", "txt"]
    rare_at = set(rng.sample(range(n_text), 7))
    for i in range(n_text):
        mod = i % 40
        if i % 10 == 0:
            rel = "src/mod%02d/file%05d.%s" % (mod, i, rng.choice(["c", "h"]))
        else:
            rel = "src/mod%02d/sub%d/file%05d.%s" % (mod, (i // 40) % 12, i, rng.choice(exts))
        size = int(text_avg * rng.uniform(0.2, 1.8))
        blob = text_blob(rng, pool, size)
        if i in rare_at:
            cut = blob.find("\n", len(blob) // 2) + 1
            blob = blob[:cut] + "    call(%s);\n" % RARE + blob[cut:]
        write(rel, blob)
    for i in range(n_big):
        write("data/big%02d.log" % i, text_blob(rng, pool, big_size))
    for i in range(n_binary):
        write("assets/bin%04d.dat" % i, rng.randbytes(bin_size))
    for i in range(n_git):
        write(".git/objects/%02x/%038x" % (i % 256, rng.getrandbits(152)), rng.randbytes(git_size))
    write(".git/HEAD", "ref: refs/heads/main\n")
    write(".git/config", "[core]\n\trepositoryformatversion = 0\n")
    for name in ["config.h", "version.h", "api.h", "README.md", "Makefile"]:
        write(name, text_blob(rng, pool, 2000))
    print("%d files, %.1f MB in %s" % (files, written / 1e6, a.dir))


if __name__ == "__main__":
    main()
