#!/usr/bin/env python3
"""Where the time of a one-shot run goes, from outside the process.

    prompt_run_phases.py HOME WORKDIR RUNS ZUMI [ZUMI ...]

Runs `zumi --json hola` RUNS times per binary (interleaved) under
`strace -f --seccomp-bpf` and splits each run at landmark system calls:

  start-up         execve .. the database file is opened
  database+session .. the catalog cache is opened (open, schema, session, user message)
  catalog+config   .. the connection to the model server
  agent run        .. the answer is written (request, stream, stored reply)
  close            .. exit_group (database closed)
  exit             .. the process is gone

HOME and WORKDIR come from `prompt_run_bench ZUMI 1 hold` (a scripted model
server, a 1.5 MB catalog cache, a folder that is not a repository). Tracing
slows every traced call, so the phases are for comparing binaries measured
together, not absolute figures. Needs strace (Debian package "strace").
"""
import os
import re
import statistics
import subprocess
import sys
import tempfile

PHASES = ["start-up", "database+session", "catalog+config", "agent run", "close", "exit"]
LINE = re.compile(r"^(\d+)\s+(\d+\.\d+)\s+(.*)$")


def landmarks(trace):
    marks = {}
    main_pid = None
    for raw in trace.splitlines():
        m = LINE.match(raw)
        if not m:
            continue
        pid, t, call = int(m.group(1)), float(m.group(2)), m.group(3)
        if main_pid is None and call.startswith("execve("):
            main_pid = pid
            marks["exec"] = t
        elif "zumi.db\"" in call and call.startswith("openat(") and "db" not in marks:
            marks["db"] = t
        elif ("cache/catalog.json\"" in call or "cache/catalog.index\"" in call) and "catalog" not in marks:
            marks["catalog"] = t
        elif call.startswith("connect(") and "127.0.0.1" in call and "connect" not in marks:
            marks["connect"] = t
        elif call.startswith("write(1,") and "answer" not in marks:
            marks["answer"] = t
        elif call.startswith("exit_group(") and pid == main_pid:
            marks["exit_group"] = t
        elif call.startswith("+++ exited") and pid == main_pid:
            marks["gone"] = t
    order = ["exec", "db", "catalog", "connect", "answer", "exit_group", "gone"]
    if any(k not in marks for k in order):
        return None
    return [1000 * (marks[b] - marks[a]) for a, b in zip(order, order[1:])]


def run_once(zumi, home, workdir):
    with tempfile.NamedTemporaryFile(mode="r", suffix=".trace") as out:
        env = dict(os.environ, HOME=home)
        subprocess.run(["strace", "-f", "--seccomp-bpf", "-ttt", "-o", out.name,
                        "-e", "trace=execve,openat,connect,write,exit_group", zumi, "--json", "hola"],
                       cwd=workdir, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=False)
        return landmarks(open(out.name).read())


def main():
    home, workdir, runs, binaries = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
    results = {b: [] for b in binaries}
    for _ in range(runs):
        for b in binaries:
            phases = run_once(b, home, workdir)
            if phases:
                results[b].append(phases)
    print(f"{'phase (median ms)':20}" + "".join(f"{os.path.basename(b):>18}" for b in binaries))
    for i, name in enumerate(PHASES + ["total"]):
        row = f"{name:20}"
        for b in binaries:
            values = [sum(p) if name == "total" else p[i] for p in results[b]]
            row += f"{statistics.median(values):18.2f}" if values else f"{'-':>18}"
        print(row)
    print("runs counted: " + ", ".join(f"{os.path.basename(b)} {len(results[b])}" for b in binaries))


if __name__ == "__main__":
    main()
