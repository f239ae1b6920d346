// The reply of a running session as it streams in: "Pensando…" until the
// first token, the text (Markdown rendered as its blocks complete), the
// reasoning, the tool cards, retries with their countdown, and errors.
import { el, elapsedText } from "./dom.js";
import { markdownToFragment, decorateCodeBlocks, fillMarkdown } from "./markdown.js";
import { ToolCard } from "./toolcard.js";

// Tails longer than this are shown as plain text until their block ends.
const kMarkdownTail = 12000;
const fenceLine = /^ {0,3}(```|~~~)/gm;

// One run of streamed text: blocks already complete (up to a blank line
// outside a code fence) are rendered once and kept; only the unfinished tail
// is rendered again as text arrives, so a long reply costs little per update.
class StreamedText {
  constructor(highlighter) {
    this.highlighter = highlighter;
    this.text = "";
    this.stable = 0;
    this.done = el("div", { class: "md-blocks" });
    this.tail = el("div", { class: "md-tail" });
    this.node = el("div", { class: "md streaming" }, this.done, this.tail);
    this.closed = false;
    this.timer = 0;
    this.lastRender = 0;
    this.renderCost = 0;
  }

  add(delta, onRender) {
    this.text += delta;
    if (!this.tail.firstChild) this.tail.textContent = this.text;
    this.schedule(onRender);
  }

  render() {
    const start = performance.now();
    const text = this.text;
    const boundary = text.lastIndexOf("\n\n");
    if (boundary > this.stable) {
      const segment = text.slice(this.stable, boundary);
      // An odd number of fence lines means the blank line is inside code.
      if ((segment.match(fenceLine) || []).length % 2 === 0) {
        const rendered = markdownToFragment(segment);
        decorateCodeBlocks(rendered, this.highlighter);
        this.done.append(...rendered.childNodes);
        this.stable = boundary + 2;
      }
    }
    const tail = text.slice(this.stable);
    if (tail.length <= kMarkdownTail) {
      fillMarkdown(this.tail, tail, this.highlighter);
      this.tail.classList.remove("plain");
    } else {
      this.tail.classList.add("plain");
      this.tail.textContent = tail;
    }
    this.lastRender = performance.now();
    this.renderCost = this.lastRender - start;
  }

  // Renders at most every so often, backing off when rendering gets slow,
  // so that the page never stalls on long replies.
  schedule(onRender) {
    if (this.timer) return;
    const gap = Math.max(80, this.renderCost * 4);
    const wait = Math.max(0, this.lastRender + gap - performance.now());
    this.timer = setTimeout(() => {
      this.timer = 0;
      this.render();
      onRender();
    }, wait);
  }

  close() {
    if (this.closed) return;
    clearTimeout(this.timer);
    this.timer = 0;
    this.render();
    this.node.classList.remove("streaming");
    this.closed = true;
  }
}

export class LiveTurn {
  constructor(highlighter, onGrow) {
    this.highlighter = highlighter;
    this.onGrow = onGrow;
    this.body = el("div", { class: "message-body" });
    this.meta = el("div", { class: "message-meta" });
    this.item = el("li", { class: "message assistant live" }, this.body, this.meta);
    this.started = false;
    this.text = null; // the StreamedText being written
    this.reasoning = null;
    this.cards = new Map(); // call id → ToolCard
    this.waitNote = null; // "Pensando…" or a retry's countdown
    this.countdown = 0;
  }

  start() {
    this.started = true;
    if (!this.text && !this.cards.size) this.think();
  }

  // "Pensando…" until something arrives.
  think() {
    if (this.waitNote) return;
    this.waitNote = el(
      "div",
      { class: "thinking", role: "status" },
      el("span", { class: "dots", "aria-hidden": "true" }),
      "Pensando…",
    );
    this.body.append(this.waitNote);
  }

  clearWait() {
    clearInterval(this.countdown);
    this.countdown = 0;
    if (this.waitNote) this.waitNote.remove();
    this.waitNote = null;
  }

  addText(delta) {
    if (!delta) return;
    this.clearWait();
    if (!this.text || this.text.closed) {
      this.text = new StreamedText(this.highlighter);
      this.body.append(this.text.node);
    }
    this.text.add(delta, this.onGrow);
  }

  endText() {
    if (this.text) this.text.close();
  }

  addReasoning(delta) {
    this.clearWait();
    if (!this.reasoning) {
      const body = el("div", { class: "reasoning-text" });
      const node = el("details", { class: "reasoning streaming" }, el("summary", { text: "Razonamiento" }), body);
      this.reasoning = { node, body, text: "" };
      this.body.append(node);
    }
    this.reasoning.text += delta;
    this.reasoning.body.textContent = this.reasoning.text;
  }

  addTool(call) {
    this.clearWait();
    this.endText();
    const card = new ToolCard(call);
    this.cards.set(call.id, card);
    this.body.append(card.node);
    this.onGrow();
  }

  endTool(call, change) {
    if (!this.cards.has(call.id)) this.addTool({ id: call.id, name: call.name, status: "running" });
    this.cards.get(call.id).update(change);
    this.onGrow();
  }

  // A retry of the model's request: what failed, and a countdown to the
  // next attempt.
  retry(r) {
    this.clearWait();
    const due = Date.now() + Number(r.delayMs || 0);
    const status = r.status ? ` (${r.status})` : "";
    const what = r.status === "429" ? "El proveedor limita las peticiones" : "La petición al modelo falló";
    const line = el("span");
    const tick = () => {
      const left = due - Date.now();
      line.textContent =
        left > 0
          ? `${what}${status}. Reintento ${r.attempt} de ${r.attempts} en ${elapsedText(left)}…`
          : `${what}${status}. Reintento ${r.attempt} de ${r.attempts}…`;
      if (left <= 0) clearInterval(this.countdown);
    };
    this.waitNote = el("div", { class: "retry-note", role: "status" }, line);
    tick();
    this.countdown = setInterval(tick, 1000);
    this.body.append(this.waitNote);
    this.onGrow();
  }

  error(block) {
    this.clearWait();
    this.endText();
    this.body.append(block);
    this.onGrow();
  }

  interrupt() {
    this.clearWait();
    this.endText();
    this.meta.append(el("span", { class: "badge interrupted", text: "Interrumpida" }));
  }

  end(usage) {
    this.close();
    if (usage) this.meta.append(el("span", { class: "usage", text: usage }));
  }

  // Stops every timer; the turn stays as it is.
  close() {
    this.clearWait();
    this.endText();
    this.item.classList.remove("live");
    this.item.classList.add("ended");
  }
}
