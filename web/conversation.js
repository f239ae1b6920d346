// The open session's conversation: its stored messages, a page at a time
// from the newest, and the reply of a run as it streams in.
import { $, el, usageText, addUsage } from "./dom.js";
import { ApiError, describeError, sessionPath } from "./api.js";
import { LazyMarkdown, fillMarkdown } from "./markdown.js";
import { ToolCard, parseArguments } from "./toolcard.js";
import { approvalCard, waitingKey } from "./approval.js";
import { errorBlock } from "./errors.js";
import { LiveTurn } from "./live.js";

// Messages near the end get their Markdown at once; older ones when
// scrolled near.
const kEagerMessages = 8;

// "<epoch>-<n>": events of one server process are ordered by n.
function eventOrder(id) {
  const m = /^(.*)-(\d+)$/.exec(id || "");
  return m ? { epoch: m[1], n: Number(m[2]) } : null;
}

export class Conversation {
  // `hooks`: openKeys() for the error blocks' button, banner(text, kind).
  constructor(store, api, highlighter, hooks) {
    this.store = store;
    this.api = api;
    this.highlighter = highlighter;
    this.hooks = hooks;
    this.list = $("messages");
    this.scroller = $("conversation");
    this.lazy = new LazyMarkdown(this.scroller, highlighter);
    this.cards = new Map(); // call id → ToolCard of the stored messages shown
    this.live = null; // the LiveTurn being streamed into the open session
    this.loadToken = 0; // answers of an older open are dropped
    this.loading = false;
    this.buffered = []; // events of the open session that came while it loaded
    this.skipUpTo = null; // events a run snapshot already holds
    this.olderLoading = false;
    this.scroller.addEventListener("scroll", () => {
      if (this.scroller.scrollTop < 200) this.loadOlder();
    });
    // Keyboard: the fork buttons are one Tab stop; arrows move among them.
    this.list.addEventListener("keydown", (e) => this.moveAmongForks(e));
  }

  get id() {
    return this.store.state.currentId;
  }

  // ---- Stored messages ----

  forkButton(message) {
    if (!message.id) return null;
    return el("button", {
      type: "button",
      class: "ghost small fork-button",
      tabindex: "-1",
      "aria-label": "Bifurcar la sesión desde este mensaje",
      title: "Bifurcar desde aquí (flechas arriba y abajo: otros mensajes)",
      text: "Bifurcar",
      onclick: () => this.hooks.fork(message.id),
    });
  }

  shell(role, message) {
    const body = el("div", { class: "message-body" });
    const meta = el("div", { class: "message-meta" });
    const item = el(
      "li",
      { class: "message " + role, "data-id": message && message.id ? message.id : null },
      body,
      meta,
    );
    return { item, body, meta };
  }

  userItem(m) {
    const { item, body, meta } = this.shell("user", m);
    body.append(el("div", { class: "user-text", text: m.content }));
    const fork = this.forkButton(m);
    if (fork) meta.append(fork);
    return item;
  }

  assistantItem(m, eager) {
    const { item, body, meta } = this.shell("assistant", m);
    if (m.reasoning) body.append(reasoningBlock(m.reasoning).node);
    if (m.error) {
      body.append(errorBlock(m.error, m.content, this.hooks.openKeys));
    } else if (m.content) {
      const md = el("div", { class: "md" });
      // A very long reply is rendered in a task of its own, after the list.
      if (eager && m.content.length < 30000) fillMarkdown(md, m.content, this.highlighter);
      else this.lazy.add(md, m.content);
      body.append(md);
    }
    for (const call of m.toolCalls || []) {
      const fn = call.function || {};
      const card = new ToolCard({
        id: call.id,
        name: fn.name,
        argsText: fn.arguments,
        status: call.state === "failed" ? "failed" : call.state === "pending" ? "interrupted" : "completed",
      });
      this.cards.set(call.id, card);
      body.append(card.node);
    }
    if (m.interrupted) meta.append(el("span", { class: "badge interrupted", text: "Interrumpida" }));
    const usage = usageText(m.tokenUsage);
    if (usage) meta.append(el("span", { class: "usage", text: usage }));
    const fork = this.forkButton(m);
    if (fork) meta.append(fork);
    return item;
  }

  // A tool result: its call's card takes it, from the structured fields the
  // server hands; a call made directly, without a reply around it, gets a
  // card of its own.
  toolResult(m) {
    const t = m.tool || {};
    const change = {
      output: typeof t.output === "string" ? t.output : m.content || "",
      exitCode: t.exitCode,
      durationMs: t.durationMs,
    };
    if (t.status) change.status = t.status === "running" ? "interrupted" : t.status;
    const card = this.cards.get(m.toolCallId);
    if (card) {
      if (!change.status) change.status = card.call.status === "failed" ? "failed" : "completed";
      card.update(change);
      return null;
    }
    const { item, body } = this.shell("assistant", m);
    const standalone = new ToolCard({
      id: m.toolCallId,
      name: t.name || "herramienta",
      args: t.arguments ?? null,
      status: "completed",
      ...change,
    });
    body.append(standalone.node);
    return item;
  }

  messageItems(messages, eagerFrom) {
    const items = [];
    messages.forEach((m, i) => {
      let item = null;
      if (m.role === "user") item = this.userItem(m);
      else if (m.role === "assistant") item = this.assistantItem(m, i >= eagerFrom);
      else if (m.role === "tool") item = this.toolResult(m);
      if (item) items.push(item);
    });
    return items;
  }

  renderAll() {
    this.cards.clear();
    const messages = this.store.state.messages;
    const items = this.messageItems(messages, Math.max(0, messages.length - kEagerMessages));
    this.list.replaceChildren(...items);
    this.resetForkStop();
    this.renderUsage();
  }

  // New stored messages after those shown: only they are rendered.
  append(messages) {
    const items = this.messageItems(messages, 0);
    this.list.append(...items);
    this.resetForkStop();
    this.renderUsage();
  }

  renderUsage() {
    let total = null;
    for (const m of this.store.state.messages) total = addUsage(total, m.tokenUsage);
    const node = $("session-usage");
    const text = usageText(total);
    node.hidden = !text;
    node.textContent = text ? "Sesión: " + text : "";
  }

  // ---- Keyboard among the fork buttons ----

  forks() {
    return [...this.list.querySelectorAll(".fork-button")];
  }

  // The newest message's fork button is the list's Tab stop.
  resetForkStop() {
    const forks = this.forks();
    if (forks.some((f) => f.tabIndex === 0 && f.isConnected)) return;
    if (forks.length) forks[forks.length - 1].tabIndex = 0;
  }

  moveAmongForks(e) {
    if (!e.target.classList.contains("fork-button")) return;
    if (e.key !== "ArrowUp" && e.key !== "ArrowDown") return;
    const forks = this.forks();
    const i = forks.indexOf(e.target);
    const next = forks[i + (e.key === "ArrowUp" ? -1 : 1)];
    if (!next) return;
    e.preventDefault();
    e.target.tabIndex = -1;
    next.tabIndex = 0;
    next.focus();
    next.scrollIntoView({ block: "nearest" });
  }

  // ---- Opening and paging ----

  scrollToEnd(force) {
    const c = this.scroller;
    const near = c.scrollHeight - c.scrollTop - c.clientHeight < 160;
    if (force || near) c.scrollTop = c.scrollHeight;
  }

  clear() {
    this.dropLive();
    this.cards.clear();
    this.list.replaceChildren();
    this.renderUsage();
  }

  // Shows session `id` (none: the empty conversation): its newest messages,
  // and the reply its run has made so far, which then goes on live.
  async open(id) {
    const token = ++this.loadToken;
    this.dropLive();
    this.skipUpTo = null;
    this.store.set({ messages: [], olderCursor: null, loadingMessages: !!id });
    this.clear();
    if (!id) {
      this.loading = false;
      return;
    }
    this.loading = true;
    this.buffered = [];
    let data;
    try {
      data = await this.api.get(sessionPath(id, "message"));
    } catch (e) {
      if (token !== this.loadToken) return;
      this.loading = false;
      this.store.set({ loadingMessages: false });
      this.hooks.banner("No se pudo leer la sesión: " + describeError(e), "error");
      return;
    }
    if (token !== this.loadToken) return;
    const run = data && data.run;
    let messages = (data && data.data) || [];
    if (run && run.afterMessageId) {
      // Stored messages after the prompt belong to the run shown live.
      const at = messages.findIndex((m) => m.id === run.afterMessageId);
      if (at >= 0) messages = messages.slice(0, at + 1);
    }
    this.store.set({ messages, olderCursor: (data && data.nextCursor) || null, loadingMessages: false });
    this.renderAll();
    if (run) this.showSnapshot(run);
    this.loading = false;
    for (const [type, d, eventId] of this.buffered.splice(0)) this.onEvent(type, d, eventId);
    this.showWaitingCards();
    this.scrollToEnd(true);
    if (this.scroller.scrollTop < 200) this.loadOlder();
  }

  // Scrolling up to the top reads the page before, keeping the view where
  // it was.
  async loadOlder() {
    const { currentId: id, olderCursor: cursor } = this.store.state;
    if (!id || !cursor || this.olderLoading || this.loading) return;
    this.olderLoading = true;
    this.store.set({ loadingOlder: true });
    let data;
    try {
      data = await this.api.get(sessionPath(id, "message") + "?before=" + encodeURIComponent(cursor));
    } catch (e) {
      this.hooks.banner("No se pudieron leer los mensajes anteriores: " + describeError(e), "error");
      return;
    } finally {
      this.olderLoading = false;
      this.store.set({ loadingOlder: false });
    }
    if (this.id !== id || this.store.state.olderCursor !== cursor) return;
    const older = (data && data.data) || [];
    const c = this.scroller;
    const fromEnd = c.scrollHeight - c.scrollTop;
    const known = new Set(this.store.state.messages.map((m) => m.id));
    this.store.state.messages = older.filter((m) => !known.has(m.id)).concat(this.store.state.messages);
    this.store.set({ olderCursor: (data && data.nextCursor) || null });
    // The older items go before the shown ones, rendered on their own.
    const savedCards = this.cards;
    this.cards = new Map();
    const items = this.messageItems(older, older.length);
    this.cards = new Map([...this.cards, ...savedCards]);
    const live = this.live && this.live.item;
    this.list.prepend(...items);
    if (live) this.list.append(live);
    c.scrollTop = c.scrollHeight - fromEnd;
    if (c.scrollTop < 200) this.loadOlder();
  }

  // The messages stored after the last one shown, appended. `ended`: the
  // run ended, and its stored messages replace the live reply.
  async readNew(ended) {
    const id = this.id;
    const token = this.loadToken;
    const messages = this.store.state.messages;
    const last = messages.length ? messages[messages.length - 1].id : "";
    const fresh = [];
    for (let after = last; ;) {
      let data;
      try {
        data = await this.api.get(sessionPath(id, "message") + (after ? "?after=" + encodeURIComponent(after) : ""));
      } catch (e) {
        if (e instanceof ApiError && e.status === 400) return this.open(id);
        this.hooks.banner("No se pudieron leer los mensajes nuevos: " + describeError(e), "error");
        return;
      }
      if (token !== this.loadToken) return;
      const page = (data && data.data) || [];
      fresh.push(...page);
      if (!after || !data || !data.more || !page.length) break;
      after = page[page.length - 1].id;
    }
    const known = new Set(this.store.state.messages.map((m) => m.id));
    const added = fresh.filter((m) => !known.has(m.id));
    if (ended || (added.length && !(this.live && this.live.started))) this.dropLive();
    if (added.some((m) => m.role === "user")) {
      for (const pending of this.list.querySelectorAll(".message.pending")) pending.remove();
    }
    const live = this.live && this.live.item;
    this.store.state.messages.push(...added);
    this.append(added);
    // A reply still streaming stays last.
    if (live) this.list.append(live);
    this.store.changed("messages");
    this.showWaitingCards();
    this.scrollToEnd(false);
  }

  // ---- The live reply ----

  liveTurn() {
    if (!this.live) {
      this.live = new LiveTurn(this.highlighter, () => this.scrollToEnd(false));
      this.list.append(this.live.item);
      this.store.changed("messages");
    }
    return this.live;
  }

  dropLive() {
    if (this.live) this.live.close();
    if (this.live) this.live.item.remove();
    this.live = null;
  }

  // The prompt the user sent, shown until the stored one replaces it.
  showPending(text) {
    const item = this.userItem({ content: text });
    item.classList.add("pending");
    this.list.append(item);
    this.store.changed("messages");
    this.scrollToEnd(true);
    return item;
  }

  // What a running session's reply holds so far, from the server.
  showSnapshot(run) {
    const live = this.liveTurn();
    live.started = true;
    for (const part of run.parts || []) {
      if (part.type === "text") live.addText(part.text || "");
      else if (part.type === "reasoning") live.addReasoning(part.text || "");
      else if (part.type === "tool") {
        live.addTool({
          id: part.callId,
          name: part.name,
          args: part.arguments ?? null,
          argsText: part.argumentsText,
          status: part.status,
          output: part.output || "",
          exitCode: part.exitCode,
          startedAt: part.startedAt,
          endedAt: part.endedAt,
          durationMs: part.durationMs,
        });
      }
    }
    if (!(run.parts || []).length) live.think();
    if (run.retry) live.retry(run.retry);
    if (run.error) live.error(errorBlock(run.error, run.error.message, this.hooks.openKeys));
    this.skipUpTo = eventOrder(run.eventId);
  }

  // Events the snapshot already held are not applied again.
  seen(eventId) {
    const at = eventOrder(eventId);
    const upTo = this.skipUpTo;
    return !!(at && upTo && at.epoch === upTo.epoch && at.n <= upTo.n);
  }

  // A run event of the open session.
  onEvent(type, data, eventId) {
    if (this.loading) {
      this.buffered.push([type, data, eventId]);
      return;
    }
    if (this.seen(eventId)) return;
    switch (type) {
      case "session_next_prompt": {
        const m = data.message;
        if (!m || this.store.state.messages.some((x) => x.id === m.id)) break;
        const pending = this.list.querySelector(".message.user.pending");
        const item = this.userItem(m);
        if (pending) pending.replaceWith(item);
        else if (this.live) this.live.item.before(item);
        else this.list.append(item);
        this.store.state.messages.push(m);
        this.store.changed("messages");
        this.resetForkStop();
        break;
      }
      case "session_next_step_started":
        this.liveTurn().start();
        break;
      case "session_next_text_delta":
        this.liveTurn().addText(data.delta || "");
        break;
      case "session_next_reasoning_delta":
        this.liveTurn().addReasoning(data.delta || "");
        break;
      case "session_next_tool_called": {
        const call = data.toolCall || {};
        this.liveTurn().addTool({
          id: call.id,
          name: call.name,
          argsText: call.arguments,
          args: typeof call.arguments === "object" ? call.arguments : parseArguments(call.arguments),
          status: "running",
          startedAt: Date.now(),
        });
        break;
      }
      case "session_next_tool_result":
      case "session_next_tool_failed": {
        const call = data.toolCall || {};
        const failed = type === "session_next_tool_failed";
        this.liveTurn().endTool(call, {
          status: failed ? "failed" : "completed",
          output: failed ? call.error || "" : call.result || "",
          exitCode: call.exitCode,
          endedAt: Date.now(),
        });
        break;
      }
      case "session_next_retry":
        this.liveTurn().retry(data);
        break;
      case "session_next_error": {
        const live = this.liveTurn();
        const error = data.error || { kind: "other", message: data.message || "" };
        live.error(errorBlock(error, data.message || error.message || "", this.hooks.openKeys));
        break;
      }
      case "session_next_interrupt_requested":
        this.liveTurn().interrupt();
        break;
      case "session_next_text_ended":
        if (this.live) this.live.endText();
        break;
      case "session_next_step_ended":
        if (this.live) this.live.end(usageText(data.usage));
        this.readNew(true);
        break;
      case "session_updated":
        // A change made elsewhere, or an error that kept a run from starting
        // (no step events come then): the stored messages are read.
        if (!this.live || !this.live.started) this.readNew(false);
        break;
      case "session_history_compacted": {
        // Older messages were replaced by a summary in what the model reads.
        const line = el("div", {
          class: "system-line",
          role: "status",
          text: `Historial resumido: ${data.messages || 0} mensajes`,
        });
        if (this.live) this.live.item.before(line);
        else this.list.append(line);
        this.scrollToEnd(false);
        break;
      }
      case "permission_asked":
        this.showWaitingCards();
        break;
      case "permission_answered":
        this.removeApprovalCard(data.sessionId, data.callId);
        break;
    }
  }

  // The stream broke: the live reply cannot be followed any further.
  abandonLive() {
    if (this.live) this.live.close();
  }

  // Shown at once after a prompt was accepted, until the first event.
  thinking() {
    this.liveTurn().think();
  }

  // ---- Approval ----

  // Cards for the open session's waiting calls not shown yet; the newest
  // one takes the focus, so that the keyboard answers it at once.
  showWaitingCards() {
    let newest = null;
    for (const req of this.store.state.waiting.values()) {
      if (req.sessionId !== this.id) continue;
      if (this.list.querySelector(`.approval-card[data-key="${CSS.escape(waitingKey(req))}"]`)) continue;
      newest = approvalCard(req, this.api, {
        answered: () => {
          this.store.state.waiting.delete(waitingKey(req));
          this.removeApprovalCard(req.sessionId, req.callId);
        },
        failed: (e) => this.hooks.banner("No se pudo enviar la respuesta: " + describeError(e), "error"),
      });
      if (this.live) this.live.body.append(newest);
      else this.list.append(newest);
    }
    if (newest) {
      this.store.changed("messages");
      newest.querySelector("button").focus();
      this.scrollToEnd(false);
    }
  }

  removeApprovalCard(sessionId, callId) {
    const key = waitingKey({ sessionId, callId });
    for (const card of this.list.querySelectorAll(`.approval-card[data-key="${CSS.escape(key)}"]`)) {
      const hadFocus = card.contains(document.activeElement);
      card.remove();
      if (hadFocus) $("prompt").focus();
    }
  }
}

// The model's reasoning, folded.
export function reasoningBlock(text) {
  const body = el("div", { class: "reasoning-text", text });
  const node = el("details", { class: "reasoning" }, el("summary", { text: "Razonamiento" }), body);
  return { node, body };
}
