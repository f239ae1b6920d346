// The card of one tool call: a header with the tool, its main argument, its
// status and how long it ran, folded to one summary line; opened on click to
// the arguments and the output, or the diff of a file tool.
import { el, elapsedText, numberFormat, plural } from "./dom.js";
import { lineDiff } from "./diff.js";

const statusLabels = {
  running: "en curso",
  waiting: "esperando permiso",
  completed: "terminada",
  failed: "falló",
  interrupted: "interrumpida",
};

// The argument a person recognises a call by.
const mainArgumentNames = ["command", "filePath", "path", "pattern", "query", "url", "name"];

function mainArgument(args) {
  if (!args || typeof args !== "object") return "";
  for (const name of mainArgumentNames) {
    if (typeof args[name] === "string" && args[name]) return args[name];
  }
  return "";
}

// The call's arguments as an object (null when they are not a JSON object)
// from the model's text, which may be unfinished or not JSON at all.
export function parseArguments(text) {
  if (typeof text !== "string" || !text.trim()) return null;
  try {
    const value = JSON.parse(text);
    return value && typeof value === "object" && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

const countLines = (text) => (text ? text.replace(/\n$/, "").split("\n").length : 0);

// The rows of the diff a file tool makes, or null for other tools.
function fileChange(name, args) {
  if (!args) return null;
  if (name === "edit" && typeof args.oldString === "string" && typeof args.newString === "string") {
    return lineDiff(args.oldString, args.newString);
  }
  if (name === "write" && typeof args.content === "string") return lineDiff("", args.content);
  return null;
}

function diffView(rows) {
  const code = el("code");
  for (const r of rows) {
    const sign = r.kind === "add" ? "+" : r.kind === "del" ? "-" : " ";
    code.append(
      el(
        "span",
        { class: `diff-line diff-${r.kind}` },
        el("span", { class: "ln", "aria-hidden": "true", text: r.oldNo ? String(r.oldNo) : "" }),
        el("span", { class: "ln", "aria-hidden": "true", text: r.newNo ? String(r.newNo) : "" }),
        el("span", { class: "diff-text", text: sign + r.text }),
        "\n",
      ),
    );
  }
  return el("pre", { class: "tool-diff", tabindex: "0", "aria-label": "Cambios en el archivo" }, code);
}

export class ToolCard {
  // `call`: {id, name, args (object or null), argsText, status, output,
  // exitCode, startedAt, durationMs}.
  constructor(call) {
    this.call = { status: "running", output: "", ...call };
    this.timer = 0;
    this.status = el("span", { class: "tool-status" });
    this.time = el("span", { class: "tool-time" });
    this.summary = el("span", { class: "tool-summary" });
    this.toggle = el(
      "button",
      { type: "button", class: "tool-head", "aria-expanded": "false" },
      el("span", { class: "tool-name", text: call.name || "herramienta" }),
      el("code", { class: "tool-arg" }),
      this.status,
      this.time,
      this.summary,
    );
    this.body = el("div", { class: "tool-body", hidden: true });
    this.toggle.addEventListener("click", () => this.setOpen(this.body.hidden));
    this.node = el("div", { class: "tool-card", "data-call-id": call.id || "" }, this.toggle, this.body);
    this.render();
  }

  setOpen(open) {
    this.body.hidden = !open;
    this.toggle.setAttribute("aria-expanded", String(open));
  }

  // Takes what changed about the call (its status, output, exit code, end).
  update(change) {
    Object.assign(this.call, change);
    this.render();
  }

  render() {
    const c = this.call;
    const args = c.args ?? parseArguments(c.argsText);
    const main = mainArgument(args);
    const arg = this.toggle.querySelector(".tool-arg");
    arg.textContent = main.split("\n")[0];
    arg.hidden = !main;
    const failed = c.status === "failed" || (typeof c.exitCode === "number" && c.exitCode !== 0);
    const status = failed ? "failed" : c.status;
    this.node.dataset.state = status === "completed" ? "done" : status;
    this.status.textContent = statusLabels[status] || statusLabels.running;
    this.status.className = "tool-status " + (status === "completed" ? "done" : status);
    this.summary.textContent = this.summaryText(args, failed);
    this.renderTime();
    this.renderBody(args, failed);
  }

  summaryText(args, failed) {
    const c = this.call;
    if (c.status === "running" || c.status === "waiting") return "";
    const parts = [];
    if (typeof c.exitCode === "number" && c.exitCode !== 0) parts.push(`código de salida ${c.exitCode}`);
    const rows = !failed && fileChange(c.name, args);
    if (rows) {
      const added = rows.filter((r) => r.kind === "add").length;
      const removed = rows.filter((r) => r.kind === "del").length;
      parts.push(c.name === "write" ? plural(added, "línea escrita", "líneas escritas") : `+${added} −${removed}`);
    } else {
      const lines = countLines(c.output);
      parts.push(lines ? plural(lines, "línea", "líneas") : "sin salida");
    }
    return parts.join(" · ");
  }

  // A running call counts its seconds; an ended one shows how long it took.
  renderTime() {
    const c = this.call;
    const running = c.status === "running" && typeof c.startedAt === "number";
    if (running && !this.timer) {
      this.timer = setInterval(() => {
        if (!this.node.isConnected && this.timer) {
          clearInterval(this.timer);
          this.timer = 0;
          return;
        }
        this.time.textContent = elapsedText(Date.now() - c.startedAt);
      }, 1000);
    } else if (!running && this.timer) {
      clearInterval(this.timer);
      this.timer = 0;
    }
    let ms = null;
    if (running) ms = Date.now() - c.startedAt;
    else if (typeof c.durationMs === "number") ms = c.durationMs;
    else if (typeof c.startedAt === "number" && typeof c.endedAt === "number") ms = c.endedAt - c.startedAt;
    this.time.textContent = ms === null ? "" : elapsedText(ms);
    this.time.hidden = ms === null;
  }

  renderBody(args, failed) {
    const c = this.call;
    const sections = [];
    const rows = fileChange(c.name, args);
    if (rows) {
      sections.push(rows.length ? diffView(rows) : el("p", { class: "muted", text: "Sin cambios." }));
    } else {
      let text = c.argsText || "";
      if (args) text = JSON.stringify(args, null, 2);
      if (text && text !== "{}") sections.push(section("Argumentos", text, "tool-args"));
    }
    if (c.output || failed) {
      const out = section(failed ? "Error" : "Resultado", c.output || "", "tool-output");
      if (failed) out.classList.add("failed");
      sections.push(out);
    }
    this.body.replaceChildren(...sections);
  }
}

function section(title, text, cls) {
  const lines = countLines(text);
  const label = lines > 1 ? `${title} (${numberFormat.format(lines)} líneas)` : title;
  return el(
    "div",
    { class: "tool-section" },
    el("div", { class: "tool-label", text: label }),
    el("pre", { class: cls, tabindex: "0", "aria-label": title }, el("code", { text })),
  );
}
