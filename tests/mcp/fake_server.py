#!/usr/bin/env python3
"""A tiny MCP server over stdio whose misbehaviour is chosen by its first
argument, for the client's bad-input tests.

  normal        answers properly; tools "echo" (read-only) and "slow"
  garbage       prints lines that are not JSON-RPC before and between answers
  silent        never answers initialize
  exit-mid-call exits when "echo" is called
  bad-schema    lists one tool with an unusable schema next to a good one
  ask           on "echo", sends the client a request it does not support and
                an elicitation, and returns what came back
  paged         lists its tools over three pages; "grow" adds one and says so
  huge          "echo" answers with 200000 characters
  stubborn      ignores the end of its input and SIGTERM, and starts a
                grandchild that does too

A second argument names a file where the server appends every message it
receives, one per line.
"""
import json
import os
import signal
import subprocess
import sys
import time

mode = sys.argv[1] if len(sys.argv) > 1 else "normal"
record = sys.argv[2] if len(sys.argv) > 2 else None

ECHO = {"name": "echo", "description": "Echoes its message",
        "inputSchema": {"type": "object", "properties": {"message": {"type": "string"}},
                        "required": ["message"]},
        "annotations": {"readOnlyHint": True}}
SLOW = {"name": "slow", "description": "Takes ten seconds",
        "inputSchema": {"type": "object", "properties": {}}}
extra_tools = []


def send(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def note(message):
    if record:
        with open(record, "a") as f:
            f.write(json.dumps(message) + "\n")


def read():
    line = sys.stdin.readline()
    if not line:
        if mode == "stubborn":
            while True:
                time.sleep(1)
        sys.exit(0)
    message = json.loads(line)
    note(message)
    return message


def result(id_, value):
    send({"jsonrpc": "2.0", "id": id_, "result": value})


def text(t):
    return {"content": [{"type": "text", "text": t}]}


def ask_client(method, params):
    send({"jsonrpc": "2.0", "id": "srv-" + method, "method": method, "params": params})
    while True:
        message = read()
        if message.get("id") == "srv-" + method and "method" not in message:
            return message


note({"pid": os.getpid()})
if mode == "stubborn":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    subprocess.Popen(["sh", "-c", "trap '' TERM; while :; do sleep 1; done"])

while True:
    if mode == "garbage":
        sys.stdout.write("this is not json\n{\"half\": \n\n")
        sys.stdout.flush()
    message = read()
    method = message.get("method")
    id_ = message.get("id")
    if id_ is None:
        continue
    if method == "initialize":
        if mode == "silent":
            continue
        result(id_, {"protocolVersion": message["params"]["protocolVersion"],
                     "capabilities": {"tools": {"listChanged": True}},
                     "serverInfo": {"name": "fake", "version": "1"}})
    elif method == "tools/list":
        if mode == "bad-schema":
            result(id_, {"tools": [ECHO, {"name": "broken", "inputSchema": {"type": "string"}},
                                   {"name": "none"}]})
        elif mode == "paged":
            pages = [[ECHO], [SLOW], extra_tools + [{"name": "grow", "inputSchema": {"type": "object"}}]]
            cursor = int((message.get("params") or {}).get("cursor", "0"))
            page = {"tools": pages[cursor]}
            if cursor < 2:
                page["nextCursor"] = str(cursor + 1)
            result(id_, page)
        else:
            result(id_, {"tools": [ECHO, SLOW]})
    elif method == "tools/call":
        name = message["params"]["name"]
        args = message["params"].get("arguments", {})
        if name == "echo":
            if mode == "exit-mid-call":
                os._exit(3)
            if mode == "huge":
                result(id_, text("x" * 200000))
            elif mode == "ask":
                unsupported = ask_client("sampling/createMessage", {"messages": []})
                elicited = ask_client("elicitation/create", {
                    "message": "Who?", "requestedSchema": {
                        "type": "object",
                        "properties": {"name": {"type": "string", "default": "Ana"}}}})
                result(id_, text(json.dumps({"unsupported": unsupported, "elicited": elicited})))
            else:
                result(id_, text(args.get("message", "")))
        elif name == "slow":
            time.sleep(10)
            result(id_, text("slow done"))
        elif name == "grow":
            extra_tools.append({"name": "grown", "inputSchema": {"type": "object"}})
            result(id_, text("grown"))
            send({"jsonrpc": "2.0", "method": "notifications/tools/list_changed"})
        else:
            send({"jsonrpc": "2.0", "id": id_, "error": {"code": -32602, "message": "no tool " + name}})
    else:
        send({"jsonrpc": "2.0", "id": id_, "error": {"code": -32601, "message": "Method not found"}})
