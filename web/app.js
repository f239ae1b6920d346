// The browser page of `zumi serve`: sessions, the conversation with its live
// run, the composer, the model choice and the API keys. It talks only to the
// server that served it (same origin), over the JSON API and the event stream.
"use strict";

(() => {
  // ---- Small helpers ----

  const $ = (id) => document.getElementById(id);

  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    if (props) {
      for (const [k, v] of Object.entries(props)) {
        if (v === undefined || v === null || v === false) continue;
        if (k === "class") node.className = v;
        else if (k === "text") node.textContent = v;
        else if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
        else node.setAttribute(k, v === true ? "" : v);
      }
    }
    for (const c of children) {
      if (c !== null && c !== undefined) node.append(c);
    }
    return node;
  }

  const numberFormat = new Intl.NumberFormat("es");
  const costFormat = new Intl.NumberFormat("es", { maximumSignificantDigits: 3 });
  const relative = new Intl.RelativeTimeFormat("es", { numeric: "auto" });
  const dateFormat = new Intl.DateTimeFormat("es", { dateStyle: "medium", timeStyle: "short" });

  function timeAgo(ms) {
    const seconds = Math.round((ms - Date.now()) / 1000);
    const abs = Math.abs(seconds);
    if (abs < 45) return "hace un momento";
    if (abs < 3600) return relative.format(Math.round(seconds / 60), "minute");
    if (abs < 86400) return relative.format(Math.round(seconds / 3600), "hour");
    if (abs < 86400 * 7) return relative.format(Math.round(seconds / 86400), "day");
    return dateFormat.format(new Date(ms));
  }

  // The API lives at the page's own origin. The server opens the page with
  // ?backend=<its address>; it is honoured when it names this same origin
  // (the page's security policy lets it talk to no other).
  const apiBase = (() => {
    const backend = new URLSearchParams(location.search).get("backend");
    if (backend) {
      try {
        const url = new URL(backend);
        if (url.origin === location.origin) return url.origin;
      } catch (e) {
        /* not an address: ignored */
      }
    }
    return location.origin;
  })();

  class ApiError extends Error {
    constructor(status, text) {
      super(text || `HTTP ${status}`);
      this.status = status;
    }
  }

  // ---- Access ----
  //
  // The server's token is kept in this tab's sessionStorage: per origin, so
  // per server port, and per tab; never in a cookie, which every port of
  // localhost would receive. The tab gets it by exchanging the one-time code
  // of the address `zumi serve` opens, or from the user, who pastes it.

  const kTokenKey = "zumi.token";
  let accessToken = sessionStorage.getItem(kTokenKey) || "";
  const accessWaiters = [];

  function authHeaders() {
    return accessToken ? { Authorization: "Bearer " + accessToken } : {};
  }

  function admit(token) {
    const again = document.body.dataset.ready === "true";
    accessToken = token;
    sessionStorage.setItem(kTokenKey, token);
    $("access-error").hidden = true;
    if ($("access-dialog").open) $("access-dialog").close();
    for (const resolve of accessWaiters.splice(0)) resolve();
    // Whatever happened while the tab was locked out is read again.
    if (again) resync();
  }

  // Resolves once the tab holds a token; until then the user is asked for one.
  function haveAccess() {
    if (accessToken) return Promise.resolve();
    if (!$("access-dialog").open) $("access-dialog").showModal();
    return new Promise((resolve) => accessWaiters.push(resolve));
  }

  // The server refused the token (a new one since): it is dropped and the
  // user asked for the current one.
  function lockOut() {
    accessToken = "";
    sessionStorage.removeItem(kTokenKey);
    haveAccess();
  }

  function showAccessError(text) {
    $("access-error").textContent = text;
    $("access-error").hidden = false;
  }

  // The code of the address the server opened: taken off the address bar at
  // once (it works a single time) and exchanged for the token. A tab that
  // already holds one keeps it when the code no longer works.
  async function redeemLinkCode() {
    const url = new URL(location.href);
    const code = url.searchParams.get("code");
    if (!code) return;
    url.searchParams.delete("code");
    history.replaceState(null, "", url);
    try {
      const resp = await fetch(apiBase + "/api/auth/code", {
        method: "POST",
        cache: "no-store",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ code }),
      });
      if (resp.ok) {
        admit((await resp.json()).token);
        return;
      }
      if (!accessToken) showAccessError(texts.codeRefused);
    } catch (e) {
      if (!accessToken) showAccessError(texts.unreachable + e.message);
    }
  }

  // A pasted token is tried on the API before the tab keeps it.
  async function submitToken(e) {
    e.preventDefault();
    const token = $("access-token").value.trim();
    if (!token) return;
    let resp;
    try {
      resp = await fetch(apiBase + "/api/session", { cache: "no-store", headers: { Authorization: "Bearer " + token } });
    } catch (err) {
      showAccessError(texts.unreachable + err.message);
      return;
    }
    if (!resp.ok) {
      showAccessError(resp.status === 401 ? texts.tokenRefused : `HTTP ${resp.status}`);
      return;
    }
    $("access-token").value = "";
    admit(token);
  }

  async function api(method, path, body) {
    const init = { method, headers: authHeaders() };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    const resp = await fetch(apiBase + path, init);
    const text = await resp.text();
    if (!resp.ok) {
      if (resp.status === 401) lockOut();
      throw new ApiError(resp.status, text.trim());
    }
    return text ? JSON.parse(text) : null;
  }

  const texts = {
    codeRefused: "Ese enlace ya se usó o caducó.",
    tokenRefused: "Ese token no abre este servidor.",
    unreachable: "No se pudo contactar con el servidor: ",
    offline: "Sin conexión con el servidor; reintentando…",
    reconnected: "Conexión recuperada.",
  };

  // ---- State ----

  const state = {
    sessions: [],
    sessionsCursor: null, // where the next page of the list starts; null at its end
    sessionsLoading: false,
    running: new Set(), // session ids whose run is going
    currentId: null,
    messages: [], // stored messages of the open session
    olderCursor: null, // where its older messages start; null when all are shown
    olderLoading: false,
    providers: [],
    models: [],
    defaultModel: { id: "", providerId: "" }, // the server's, from /api/model
    live: null, // the reply being streamed into the open session
    waiting: new Map(), // "sessionId callId" → a run's permission request waiting for an answer
    loadToken: 0, // guards against answers of an older openSession
  };

  // Other tabs of this origin hear about list changes made here; events of
  // runs reach every tab through the event stream anyway.
  const channel = "BroadcastChannel" in window ? new BroadcastChannel("zumi") : null;
  function tellOtherTabs(what) {
    if (channel) channel.postMessage(what);
  }

  // ---- Banner ----

  let bannerTimer = 0;
  function showBanner(text, kind, ms) {
    const b = $("banner");
    b.textContent = text;
    b.className = "banner " + (kind || "");
    b.hidden = false;
    clearTimeout(bannerTimer);
    if (ms) bannerTimer = setTimeout(() => (b.hidden = true), ms);
  }
  function hideBanner() {
    $("banner").hidden = true;
  }

  // ---- Markdown ----

  const markdownReady = () => typeof window.marked !== "undefined" && typeof window.DOMPurify !== "undefined";

  if (typeof window.DOMPurify !== "undefined") {
    window.DOMPurify.addHook("afterSanitizeAttributes", (node) => {
      if (node.tagName === "A" && node.hasAttribute("href")) {
        node.setAttribute("target", "_blank");
        node.setAttribute("rel", "noopener noreferrer");
      }
    });
  }

  function escapeHtml(text) {
    return text.replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);
  }

  // HTML that a model writes into its Markdown is shown as text, like in a
  // terminal, never as markup; the sanitiser below is a second line.
  if (typeof window.marked !== "undefined") {
    window.marked.use({
      renderer: {
        html(html) {
          return escapeHtml(typeof html === "string" ? html : html.text || "");
        },
      },
    });
  }

  const purifyConfig = {
    USE_PROFILE: { html: true },
    FORBID_TAGS: ["style", "form", "input", "button", "textarea", "select", "option", "iframe", "svg", "math"],
    FORBID_ATTR: ["style", "id", "name"],
  };

  // Sanitised HTML for Markdown text; plain escaped text when the libraries
  // are missing.
  function markdownToFragment(text) {
    const holder = document.createElement("div");
    if (!markdownReady()) {
      holder.className = "plain";
      holder.textContent = text;
      return holder;
    }
    const html = window.marked.parse(text, { gfm: true, breaks: false, headerIds: false, mangle: false });
    holder.innerHTML = window.DOMPurify.sanitize(html, purifyConfig);
    return holder;
  }

  // ---- Code blocks: copy button and highlighting in a worker ----

  let worker = null;
  let workerFailed = false;
  const pendingHighlights = new Map();
  let nextHighlightId = 1;

  function highlighter() {
    if (worker || workerFailed) return worker;
    try {
      worker = new Worker("/assets/highlight-worker.js");
      worker.onmessage = (e) => {
        const code = pendingHighlights.get(e.data.id);
        pendingHighlights.delete(e.data.id);
        if (!code || !e.data.html || !code.isConnected) return;
        // The highlighter escapes the code and adds spans; sanitised all the
        // same, keeping only spans with classes.
        code.innerHTML = window.DOMPurify.sanitize(e.data.html, { ALLOWED_TAGS: ["span"], ALLOWED_ATTR: ["class"] });
        code.classList.add("hljs");
      };
      worker.onerror = () => {
        workerFailed = true;
      };
    } catch (e) {
      workerFailed = true;
    }
    return worker;
  }

  function copyText(text) {
    if (navigator.clipboard && window.isSecureContext) return navigator.clipboard.writeText(text);
    const area = el("textarea", { class: "visually-hidden" });
    area.value = text;
    document.body.append(area);
    area.select();
    document.execCommand("copy");
    area.remove();
    return Promise.resolve();
  }

  function decorateCodeBlocks(root) {
    for (const pre of root.querySelectorAll("pre")) {
      const code = pre.querySelector("code");
      if (!code || pre.parentElement.classList.contains("code-block")) continue;
      const langClass = [...code.classList].find((c) => c.startsWith("language-"));
      const lang = langClass ? langClass.slice("language-".length) : "";
      const copy = el("button", {
        type: "button",
        class: "ghost copy-button",
        "aria-label": "Copiar el código",
        text: "Copiar",
      });
      copy.addEventListener("click", () => {
        copyText(code.textContent).then(
          () => {
            copy.textContent = "Copiado";
            setTimeout(() => (copy.textContent = "Copiar"), 1500);
          },
          () => (copy.textContent = "No se pudo copiar"),
        );
      });
      const wrap = el("div", { class: "code-block" }, el("div", { class: "code-head" }, el("span", { class: "code-lang", text: lang || "código" }), copy));
      pre.replaceWith(wrap);
      wrap.append(pre);
      const w = highlighter();
      if (w && window.DOMPurify) {
        const id = nextHighlightId++;
        pendingHighlights.set(id, code);
        w.postMessage({ id, code: code.textContent, lang });
      }
    }
  }

  // ---- Usage ----

  function usageText(u) {
    if (!u || typeof u !== "object") return "";
    const parts = [];
    if (typeof u.input === "number") parts.push(`${numberFormat.format(u.input)} de entrada`);
    if (typeof u.output === "number") parts.push(`${numberFormat.format(u.output)} de salida`);
    if (u.reasoning > 0) parts.push(`${numberFormat.format(u.reasoning)} de razonamiento`);
    if (u.cacheReadInput > 0) parts.push(`${numberFormat.format(u.cacheReadInput)} en caché`);
    let text = parts.length ? parts.join(" · ") + " tokens" : "";
    if (typeof u.cost === "number") text += (text ? " · " : "") + `US$ ${costFormat.format(u.cost)}`;
    return text;
  }

  function addUsage(total, u) {
    if (!u || typeof u !== "object") return total;
    const t = total || { input: 0, output: 0, reasoning: 0, cacheReadInput: 0 };
    for (const k of ["input", "output", "reasoning", "cacheReadInput"]) {
      if (typeof u[k] === "number") t[k] += u[k];
    }
    if (typeof u.cost === "number") t.cost = (t.cost || 0) + u.cost;
    return t;
  }

  function showSessionUsage() {
    let total = null;
    for (const m of state.messages) total = addUsage(total, m.tokenUsage);
    const node = $("session-usage");
    const text = usageText(total);
    node.hidden = !text;
    node.textContent = text ? "Sesión: " + text : "";
  }

  // ---- Messages ----

  // A tool-call card: name, arguments, state and result (folded when long).
  function toolCard(call) {
    const card = el("div", { class: "tool-card", "data-call-id": call.id || "" });
    const status = el("span", { class: "tool-status" });
    const head = el("div", { class: "tool-head" }, el("span", { class: "tool-icon", "aria-hidden": "true", text: "⚙" }), el("span", { class: "tool-name", text: call.name || "herramienta" }), status);
    card.append(head);
    let args = call.arguments || "";
    try {
      if (args) args = JSON.stringify(JSON.parse(args), null, 2);
    } catch (e) {
      /* shown as sent */
    }
    if (args && args !== "{}") {
      card.append(foldable("Argumentos", args, "tool-args", args.length > 400 || args.split("\n").length > 8));
    }
    card._status = status;
    setToolState(card, call.state || call.status || "running");
    return card;
  }

  const toolStates = {
    running: ["en curso", "running"],
    pending: ["en curso", "running"],
    completed: ["terminada", "done"],
    failed: ["falló", "failed"],
  };

  function setToolState(card, stateName) {
    const [label, cls] = toolStates[stateName] || toolStates.running;
    card._status.textContent = label;
    card._status.className = "tool-status " + cls;
    card.dataset.state = cls;
  }

  function foldable(title, text, cls, folded) {
    const pre = el("pre", { class: cls }, el("code", { text }));
    if (!folded) return el("div", { class: "tool-section" }, el("div", { class: "tool-label", text: title }), pre);
    const lines = text.split("\n").length;
    const details = el("details", { class: "tool-section" }, el("summary", { text: `${title} (${numberFormat.format(lines)} líneas)` }), pre);
    return details;
  }

  function setToolResult(card, text, failed) {
    for (const old of card.querySelectorAll(".tool-result")) old.remove();
    const long = text.length > 600 || text.split("\n").length > 12;
    const section = foldable(failed ? "Error" : "Resultado", text, "tool-output", long);
    section.classList.add("tool-result");
    if (failed) section.classList.add("failed");
    card.append(section);
    setToolState(card, failed ? "failed" : "completed");
  }

  // The stored tool result's text without the "[Tool name (id)]" first line.
  function toolResultText(content) {
    const m = /^\[Tool [^\n]*\]\n/.exec(content);
    return m ? content.slice(m[0].length) : content;
  }

  function forkButton(message) {
    if (!message.id) return null;
    return el("button", {
      type: "button",
      class: "ghost small fork-button",
      "aria-label": "Bifurcar la sesión desde este mensaje",
      title: "Bifurcar desde aquí",
      text: "Bifurcar",
      onclick: () => forkAt(message.id),
    });
  }

  function messageShell(role, message) {
    const item = el("li", { class: "message " + role });
    if (message && message.id) item.dataset.id = message.id;
    const body = el("div", { class: "message-body" });
    item.append(body);
    const meta = el("div", { class: "message-meta" });
    item.append(meta);
    item._body = body;
    item._meta = meta;
    return item;
  }

  function renderUser(m) {
    const item = messageShell("user", m);
    item._body.append(el("div", { class: "user-text", text: m.content }));
    const fork = forkButton(m);
    if (fork) item._meta.append(fork);
    return item;
  }

  // Markdown is rendered at once for the messages near the end; older ones
  // get theirs when scrolled near, so a long session opens fast.
  let lazyObserver = null;
  function lazyMarkdown(target, text) {
    target.classList.add("md", "pending-md");
    target.textContent = text;
    target._markdown = text;
    if (!lazyObserver) {
      lazyObserver = new IntersectionObserver(
        (entries) => {
          for (const e of entries) {
            if (!e.isIntersecting) continue;
            lazyObserver.unobserve(e.target);
            fillMarkdown(e.target, e.target._markdown);
          }
        },
        { root: $("conversation"), rootMargin: "800px 0px" },
      );
    }
    lazyObserver.observe(target);
  }

  function fillMarkdown(target, text) {
    target.classList.remove("pending-md");
    target.classList.add("md");
    target.replaceChildren(...markdownToFragment(text).childNodes);
    decorateCodeBlocks(target);
  }

  function renderAssistant(m, eager) {
    const item = messageShell("assistant", m);
    if (m.reasoning) item._body.append(reasoningBlock(m.reasoning));
    if (m.content) {
      const md = el("div", { class: "md" });
      // A very long reply is rendered in a task of its own, after the list.
      if (eager && m.content.length < 30000) fillMarkdown(md, m.content);
      else lazyMarkdown(md, m.content);
      item._body.append(md);
    }
    const cards = new Map();
    for (const call of m.toolCalls || []) {
      const card = toolCard({ id: call.id, name: call.function && call.function.name, arguments: call.function && call.function.arguments, state: call.state });
      cards.set(call.id, card);
      item._body.append(card);
    }
    item._cards = cards;
    if (m.interrupted) item._meta.append(el("span", { class: "badge interrupted", text: "Interrumpida" }));
    const usage = usageText(m.tokenUsage);
    if (usage) item._meta.append(el("span", { class: "usage", text: usage }));
    const fork = forkButton(m);
    if (fork) item._meta.append(fork);
    return item;
  }

  function reasoningBlock(text) {
    const details = el("details", { class: "reasoning" }, el("summary", { text: "Razonamiento" }));
    const body = el("div", { class: "reasoning-text", text });
    details.append(body);
    details._text = body;
    return details;
  }

  function renderMessages(messages) {
    const list = $("messages");
    const frag = document.createDocumentFragment();
    const eagerFrom = Math.max(0, messages.length - 40);
    let lastAssistant = null;
    messages.forEach((m, i) => {
      if (m.role === "user") {
        frag.append(renderUser(m));
        lastAssistant = null;
      } else if (m.role === "assistant") {
        lastAssistant = renderAssistant(m, i >= eagerFrom);
        frag.append(lastAssistant);
      } else if (m.role === "tool") {
        const card = lastAssistant && lastAssistant._cards.get(m.toolCallId);
        const text = toolResultText(m.content || "");
        if (card) {
          setToolResult(card, text, card.dataset.state === "failed");
        } else {
          // A tool called directly, without a model reply around it.
          const nameMatch = /^\[Tool ([^ \]]+)/.exec(m.content || "");
          const item = messageShell("assistant", m);
          const standalone = toolCard({ id: m.toolCallId, name: nameMatch ? nameMatch[1] : "herramienta", state: "completed" });
          setToolResult(standalone, text, false);
          item._body.append(standalone);
          frag.append(item);
        }
      }
    });
    list.replaceChildren(frag);
  }

  // ---- The open session ----

  function currentSession() {
    return state.sessions.find((s) => s.id === state.currentId) || null;
  }

  function showConversationChrome() {
    const s = currentSession();
    const open = !!state.currentId;
    $("welcome").hidden = $("messages").childElementCount > 0;
    $("session-actions").hidden = !open;
    $("session-title").textContent = s ? s.title || "Sesión sin título" : open ? "Sesión" : "zumi";
    document.title = s ? `${s.title} · zumi` : "zumi";
    const archived = s && s.status === "archived";
    $("archive-session").hidden = !!archived;
    updateComposer();
  }

  function scrollToEnd(force) {
    const c = $("conversation");
    const near = c.scrollHeight - c.scrollTop - c.clientHeight < 160;
    if (force || near) c.scrollTop = c.scrollHeight;
  }

  async function openSession(id, opts) {
    const token = ++state.loadToken;
    const changed = state.currentId !== id;
    state.currentId = id;
    if (changed) {
      state.live = null;
      state.messages = [];
      state.olderCursor = null;
      $("messages").replaceChildren();
    }
    if (!opts || !opts.keepUrl) {
      const url = new URL(location.href);
      if (id) url.hash = id;
      else url.hash = "";
      history.replaceState(null, "", url);
    }
    renderSessionList();
    showConversationChrome();
    closeSidebar();
    if (!id) return;
    let data;
    try {
      data = await api("GET", `/api/session/${encodeURIComponent(id)}/message`);
    } catch (e) {
      if (token === state.loadToken) showBanner("No se pudo leer la sesión: " + e.message, "error", 6000);
      return;
    }
    if (token !== state.loadToken) return;
    // A reply streaming right now stays live; the stored history is shown
    // around it when the run ends.
    if (state.live && !opts?.force) return;
    state.messages = (data && data.data) || [];
    state.olderCursor = (data && data.nextCursor) || null;
    renderMessages(state.messages);
    showWaitingCards();
    showSessionUsage();
    showConversationChrome();
    syncModelChoice();
    scrollToEnd(true);
    if ($("conversation").scrollTop < 200) loadOlderMessages();
  }

  // The session opens on its newest messages; scrolling up to the top reads
  // the page before, keeping the view where it was.
  async function loadOlderMessages() {
    const id = state.currentId;
    const cursor = state.olderCursor;
    if (!id || !cursor || state.olderLoading) return;
    state.olderLoading = true;
    let data;
    try {
      data = await api("GET", `/api/session/${encodeURIComponent(id)}/message?before=${encodeURIComponent(cursor)}`);
    } catch (e) {
      return;
    } finally {
      state.olderLoading = false;
    }
    if (state.currentId !== id || state.olderCursor !== cursor || state.live) return;
    const c = $("conversation");
    const fromEnd = c.scrollHeight - c.scrollTop;
    state.messages = ((data && data.data) || []).concat(state.messages);
    state.olderCursor = (data && data.nextCursor) || null;
    renderMessages(state.messages);
    c.scrollTop = c.scrollHeight - fromEnd;
    if (c.scrollTop < 200) loadOlderMessages();
  }

  // ---- Live run ----

  function liveTurn() {
    if (state.live) return state.live;
    const item = messageShell("assistant", null);
    item.classList.add("live");
    $("messages").append(item);
    $("welcome").hidden = true;
    state.live = { item, text: "", textNode: null, reasoning: null, reasoningText: "", cards: new Map(), renderTimer: 0, lastRender: 0, renderCost: 0 };
    showConversationChrome();
    return state.live;
  }

  // The streamed text: blocks already complete (up to a blank line outside
  // a code fence) are rendered once and kept; only the unfinished tail is
  // rendered again as text arrives, so a long reply costs little per update.
  function liveTextNode(live) {
    if (!live.textNode || live.textNode._closed) {
      live.textNode = el("div", { class: "md streaming" });
      live.done = el("div", { class: "md-blocks" });
      live.tail = el("div", { class: "md-tail" });
      live.textNode.append(live.done, live.tail);
      live.text = "";
      live.stable = 0;
      live.item._body.append(live.textNode);
    }
    return live.textNode;
  }

  // Tails longer than this are shown as plain text until their block ends.
  const kMarkdownTail = 12000;
  const fenceLine = /^ {0,3}(```|~~~)/gm;

  function renderLiveText(live) {
    if (!live.textNode) return;
    const start = performance.now();
    const text = live.text;
    const boundary = text.lastIndexOf("\n\n");
    if (boundary > live.stable) {
      const segment = text.slice(live.stable, boundary);
      // An odd number of fence lines means the blank line is inside code.
      if ((segment.match(fenceLine) || []).length % 2 === 0) {
        const rendered = markdownToFragment(segment);
        decorateCodeBlocks(rendered);
        live.done.append(...rendered.childNodes);
        live.stable = boundary + 2;
      }
    }
    const tail = text.slice(live.stable);
    if (tail.length <= kMarkdownTail) {
      fillMarkdown(live.tail, tail);
      live.tail.classList.remove("plain");
    } else {
      live.tail.classList.add("plain");
      live.tail.textContent = tail;
    }
    live.lastRender = performance.now();
    live.renderCost = live.lastRender - start;
    scrollToEnd(false);
  }

  // Re-renders the streamed Markdown at most every so often, backing off when
  // rendering gets slow, so that the page never stalls on long replies.
  function scheduleLiveRender(live) {
    if (live.renderTimer) return;
    const gap = Math.max(80, live.renderCost * 4);
    const wait = Math.max(0, live.lastRender + gap - performance.now());
    live.renderTimer = setTimeout(() => {
      live.renderTimer = 0;
      renderLiveText(live);
    }, wait);
  }


  function closeLiveText(live) {
    if (live.renderTimer) {
      clearTimeout(live.renderTimer);
      live.renderTimer = 0;
    }
    if (live.textNode && !live.textNode._closed) {
      renderLiveText(live);
      live.textNode.classList.remove("streaming");
      live.textNode._closed = true;
    }
  }

  function onRunEvent(type, data) {
    const sid = data.sessionId;
    if (type === "permission_asked") {
      state.waiting.set(waitingKey(data), data);
    } else if (type === "permission_answered") {
      state.waiting.delete(waitingKey(data));
      removeApprovalCard(data.sessionId, data.callId);
    }
    if (type === "session_next_step_started") {
      setRunning(sid, true);
    } else if (type === "session_next_step_ended") {
      setRunning(sid, false);
    }
    if (type === "session_updated" || type === "session_next_step_ended") refreshListSoon();
    if (sid !== state.currentId) return;

    switch (type) {
      case "session_next_step_started":
        liveTurn().started = true;
        break;
      case "session_next_text_delta": {
        const live = liveTurn();
        liveTextNode(live);
        live.text += data.delta || "";
        if (!live.tail.firstChild) live.tail.textContent = live.text;
        scheduleLiveRender(live);
        break;
      }
      case "session_next_reasoning_delta": {
        const live = liveTurn();
        if (!live.reasoning) {
          live.reasoning = reasoningBlock("");
          live.reasoning.classList.add("streaming");
          live.item._body.append(live.reasoning);
        }
        live.reasoningText += data.delta || "";
        live.reasoning._text.textContent = live.reasoningText;
        break;
      }
      case "session_next_tool_called": {
        const live = liveTurn();
        closeLiveText(live);
        const call = data.toolCall || {};
        const card = toolCard({ id: call.id, name: call.name, arguments: call.arguments, state: "running" });
        live.cards.set(call.id, card);
        live.item._body.append(card);
        scrollToEnd(false);
        break;
      }
      case "session_next_tool_result":
      case "session_next_tool_failed": {
        const live = liveTurn();
        const call = data.toolCall || {};
        let card = live.cards.get(call.id);
        if (!card) {
          card = toolCard({ id: call.id, name: call.name, state: "running" });
          live.cards.set(call.id, card);
          live.item._body.append(card);
        }
        const failed = type === "session_next_tool_failed";
        setToolResult(card, failed ? call.error || "" : call.result || "", failed);
        scrollToEnd(false);
        break;
      }
      case "session_next_error": {
        const live = liveTurn();
        closeLiveText(live);
        live.item._body.append(el("div", { class: "error-box", role: "alert" }, el("strong", { text: "Error: " }), document.createTextNode(data.message || data.delta || "")));
        live.errored = true;
        break;
      }
      case "session_next_interrupt_requested": {
        const live = liveTurn();
        closeLiveText(live);
        live.interrupted = true;
        live.item._meta.append(el("span", { class: "badge interrupted", text: "Interrumpida" }));
        break;
      }
      case "session_next_text_ended": {
        // The stored reply replaces the live one when the run ends, rendered
        // then; here the text only has to be complete.
        const live = state.live;
        if (live && live.textNode && !live.textNode._closed) {
          if (live.renderTimer) clearTimeout(live.renderTimer);
          live.renderTimer = 0;
          live.tail.textContent = live.text.slice(live.stable);
          live.textNode.classList.remove("streaming");
          live.textNode._closed = true;
        }
        break;
      }
      case "session_next_step_ended": {
        const live = state.live;
        if (live) {
          closeLiveText(live);
          const usage = usageText(data.usage);
          if (usage) live.item._meta.append(el("span", { class: "usage", text: usage }));
        }
        finishLive();
        break;
      }
      case "session_updated":
        // Without a live run (a change made elsewhere), or after an error
        // that kept a run from starting (no step events come then), the
        // stored history is read again.
        if (!state.live) openSession(state.currentId, { keepUrl: true });
        else if (!state.live.started) finishLive();
        break;
      case "session_5min_warning":
        showBanner(data.message || "La sesión lleva 5 minutos activa", "", 8000);
        break;
      case "session_history_compacted": {
        // Older messages were replaced by a summary in what the model reads.
        const line = el("div", { class: "system-line", role: "status", text: `Historial resumido: ${data.messages || 0} mensajes` });
        if (state.live) state.live.item.before(line);
        else $("messages").append(line);
        scrollToEnd(false);
        break;
      }
      case "permission_asked":
        showWaitingCards();
        break;
    }
  }

  // ---- Approval ----

  // A run in the approval mode "ask" waits for the user before a call that
  // changes something: its card shows what the call would do and takes the
  // answer. The card goes when the call is answered, here or in any tab.

  const waitingKey = (r) => `${r.sessionId} ${r.callId}`;

  function diffPreview(text) {
    const code = el("code");
    for (const line of text.split("\n")) {
      let cls = "";
      if (line.startsWith("+++") || line.startsWith("---")) cls = "diff-file";
      else if (line.startsWith("@@")) cls = "diff-hunk";
      else if (line.startsWith("+")) cls = "diff-add";
      else if (line.startsWith("-")) cls = "diff-del";
      code.append(el("span", { class: cls || null, text: line + "\n" }));
    }
    return code;
  }

  function approvalCard(req) {
    const card = el("div", { class: "approval-card", role: "group", "aria-label": `Permiso pedido: ${req.reason || req.tool}`, "data-session-id": req.sessionId, "data-call-id": req.callId });
    card.append(el("div", { class: "approval-head" }, el("span", { class: "approval-icon", "aria-hidden": "true", text: "🔐" }), el("strong", { text: req.reason || "Permiso" }), el("code", { class: "approval-tool", text: req.tool || "" })));
    const diff = req.tool === "write" || req.tool === "edit";
    const preview = req.preview || "";
    if (preview) card.append(el("pre", { class: "approval-preview" + (diff ? " diff" : ""), tabindex: "0", "aria-label": diff ? "Cambios propuestos" : "Vista previa" }, diff ? diffPreview(preview) : el("code", { text: preview })));
    const message = el("input", { type: "text", class: "approval-message", placeholder: "Mensaje para el modelo (opcional)", "aria-label": "Mensaje para el modelo al denegar (opcional)", maxlength: "2000" });
    const buttons = [];
    const answer = async (decision) => {
      for (const b of buttons) b.disabled = true;
      try {
        await api("POST", `/api/session/${encodeURIComponent(req.sessionId)}/permission/${encodeURIComponent(req.callId)}`, { decision, message: decision === "deny" ? message.value.trim() : "" });
      } catch (e) {
        // 409: another tab answered first; its event removes the card.
        if (!(e instanceof ApiError) || e.status !== 409) {
          for (const b of buttons) b.disabled = false;
          showBanner("No se pudo enviar la respuesta: " + e.message, "error", 6000);
          return;
        }
      }
      state.waiting.delete(waitingKey(req));
      removeApprovalCard(req.sessionId, req.callId);
    };
    const button = (text, decision, cls) => {
      const b = el("button", { type: "button", class: cls, text, onclick: () => answer(decision) });
      buttons.push(b);
      return b;
    };
    message.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        answer("deny");
      }
    });
    card.append(el("div", { class: "approval-actions" }, button("Permitir una vez", "once", "primary"), button("Permitir en esta sesión", "session", "ghost"), message, button("Denegar", "deny", "danger")));
    return card;
  }

  // Cards for the open session's waiting calls that are not shown yet; the
  // newest one takes the focus, so that the keyboard answers it at once.
  function showWaitingCards() {
    let newest = null;
    for (const req of state.waiting.values()) {
      if (req.sessionId !== state.currentId) continue;
      if (document.querySelector(`.approval-card[data-call-id="${CSS.escape(req.callId)}"][data-session-id="${CSS.escape(req.sessionId)}"]`)) continue;
      newest = approvalCard(req);
      (state.live ? state.live.item._body : $("messages")).append(newest);
    }
    if (newest) {
      $("welcome").hidden = true;
      newest.querySelector("button").focus();
      scrollToEnd(false);
    }
  }

  function removeApprovalCard(sessionId, callId) {
    for (const card of document.querySelectorAll(".approval-card")) {
      if (card.dataset.sessionId !== sessionId || card.dataset.callId !== callId) continue;
      const hadFocus = card.contains(document.activeElement);
      card.remove();
      if (hadFocus) $("prompt").focus();
    }
  }

  // The run ended: the stored history replaces the live view, so that what
  // is on screen is exactly what was kept (with ids to fork from, usage).
  function finishLive() {
    const live = state.live;
    state.live = null;
    if (live && live.renderTimer) clearTimeout(live.renderTimer);
    openSession(state.currentId, { keepUrl: true, force: true });
  }

  function setRunning(id, running) {
    if (!id) return;
    const had = state.running.has(id);
    if (running) state.running.add(id);
    else state.running.delete(id);
    if (had !== running) {
      renderSessionList();
      updateComposer();
    }
  }

  // ---- Session list ----

  let listTimer = 0;
  function refreshListSoon() {
    if (listTimer) return;
    listTimer = setTimeout(() => {
      listTimer = 0;
      loadSessions();
    }, 250);
  }

  // The list comes a page at a time, newest first: loadSessions reads the
  // first page again (keeping the older pages already shown below it), and
  // scrolling to the end of the list reads the next one.
  // Loads overlap (a tab's own change, the bus, another tab) and their
  // answers may come back in any order: an answer older than the one shown
  // is dropped, or the list would stay stale until the next change.
  let listAsked = 0;
  let listShown = 0;

  async function loadSessions() {
    const asked = ++listAsked;
    let list, runs;
    try {
      [list, runs] = await Promise.all([api("GET", "/api/session?include=forks"), api("GET", "/api/run")]);
    } catch (e) {
      return false;
    }
    if (asked < listShown) return true;
    listShown = asked;
    const fresh = (list && list.data) || [];
    const seen = new Set(fresh.map((s) => s.id));
    const last = fresh[fresh.length - 1];
    const older = list && list.nextCursor && last ? state.sessions.filter((s) => !seen.has(s.id) && s.updatedAt <= last.updatedAt) : [];
    state.sessions = fresh.concat(older);
    if (!older.length) state.sessionsCursor = (list && list.nextCursor) || null;
    state.running = new Set((runs && runs.data) || []);
    state.waiting = new Map(((runs && runs.waiting) || []).map((r) => [waitingKey(r), r]));
    renderSessionList();
    showConversationChrome();
    fillSessionList();
    showWaitingCards();
    return true;
  }

  async function loadMoreSessions() {
    const cursor = state.sessionsCursor;
    if (!cursor || state.sessionsLoading) return;
    state.sessionsLoading = true;
    try {
      const list = await api("GET", "/api/session?include=forks&before=" + encodeURIComponent(cursor));
      if (state.sessionsCursor !== cursor) return; // the list was read again meanwhile
      const seen = new Set(state.sessions.map((s) => s.id));
      state.sessions = state.sessions.concat(((list && list.data) || []).filter((s) => !seen.has(s.id)));
      state.sessionsCursor = (list && list.nextCursor) || null;
    } catch (e) {
      return;
    } finally {
      state.sessionsLoading = false;
    }
    renderSessionList();
    fillSessionList();
  }

  // A list too short to scroll could never reach its end: the next page
  // comes at once.
  function fillSessionList() {
    const l = $("sessions");
    if (state.sessionsCursor && l.scrollHeight - l.scrollTop - l.clientHeight < 200) loadMoreSessions();
  }

  function renderSessionList() {
    const ul = $("sessions");
    const items = state.sessions.map((s) => {
      const running = state.running.has(s.id);
      const open = el(
        "button",
        {
          type: "button",
          class: "session-open",
          "aria-current": s.id === state.currentId ? "true" : null,
          onclick: () => openSession(s.id),
        },
        el("span", { class: "session-name" }, running ? el("span", { class: "run-dot", title: "En curso", "aria-label": "en curso", role: "img" }) : null, el("span", { class: "session-name-text", text: s.title || "Sesión sin título" })),
        el(
          "span",
          { class: "session-when" },
          s.parentId ? el("span", { class: "tag", text: "bifurcación" }) : null,
          s.status === "archived" ? el("span", { class: "tag", text: "archivada" }) : null,
          document.createTextNode(timeAgo(s.updatedAt)),
        ),
      );
      return el("li", { class: "session" + (s.id === state.currentId ? " current" : "") + (s.status === "archived" ? " archived" : ""), "data-id": s.id }, open);
    });
    ul.replaceChildren(...items);
    $("sessions-empty").hidden = state.sessions.length > 0;
  }

  // A session being made: a prompt sent meanwhile goes to it, instead of
  // making another.
  let creating = null;
  function newSession() {
    if (!creating) creating = makeSession().finally(() => (creating = null));
    return creating;
  }

  async function makeSession() {
    // The page's sessions ask before calls that change things.
    const created = await api("POST", "/api/session", { approval: "ask" });
    if (!created || !created.data) throw new Error("no se pudo crear la sesión");
    // The new session starts with the model chosen in the composer.
    const choice = chosenModel();
    if (choice) await api("PATCH", `/api/session/${encodeURIComponent(created.data.id)}`, { model: choice });
    tellOtherTabs("list");
    await loadSessions();
    await openSession(created.data.id);
    return created.data.id;
  }

  async function archiveCurrent() {
    const id = state.currentId;
    if (!id) return;
    await api("POST", `/api/session/${encodeURIComponent(id)}/archive`);
    tellOtherTabs("list");
    await loadSessions();
    showBanner("Sesión archivada.", "", 3000);
  }

  function confirmDialog(text) {
    const dialog = $("confirm-dialog");
    $("confirm-text").textContent = text;
    return new Promise((resolve) => {
      dialog.addEventListener("close", () => resolve(dialog.returnValue === "ok"), { once: true });
      dialog.returnValue = "";
      dialog.showModal();
      $("confirm-cancel").focus();
    });
  }

  async function deleteCurrent() {
    const s = currentSession();
    const id = state.currentId;
    if (!id) return;
    const ok = await confirmDialog(`¿Eliminar la sesión «${s ? s.title : id}» y todos sus mensajes? No se puede deshacer.`);
    if (!ok) return;
    await api("DELETE", `/api/session/${encodeURIComponent(id)}`);
    tellOtherTabs("list");
    await openSession(null);
    await loadSessions();
    showBanner("Sesión eliminada.", "", 3000);
  }

  async function forkAt(messageId) {
    const id = state.currentId;
    try {
      const forked = await api("POST", `/api/session/${encodeURIComponent(id)}/fork`, { messageId });
      if (!forked || !forked.data) throw new Error("no se pudo bifurcar");
      tellOtherTabs("list");
      await loadSessions();
      await openSession(forked.data.id);
      showBanner("Sesión bifurcada.", "", 3000);
    } catch (e) {
      showBanner("No se pudo bifurcar la sesión: " + e.message, "error", 6000);
    }
  }

  // ---- Composer ----

  function updateComposer() {
    const running = state.currentId && state.running.has(state.currentId);
    $("stop").hidden = !running;
    $("send").hidden = !!running;
  }

  function autoGrow() {
    const t = $("prompt");
    t.style.height = "auto";
    t.style.height = Math.min(t.scrollHeight, 240) + "px";
  }

  async function send() {
    const area = $("prompt");
    const text = area.value.trim();
    if (!text) return;
    if (state.currentId && state.running.has(state.currentId)) return;
    $("send").disabled = true;
    try {
      let id = creating ? await creating : state.currentId;
      if (!id) id = await newSession();
      const s = state.sessions.find((x) => x.id === id);
      const firstPrompt = state.messages.length === 0;
      area.value = "";
      autoGrow();
      $("messages").append(renderUser({ content: text }));
      $("welcome").hidden = true;
      scrollToEnd(true);
      await api("POST", `/api/session/${encodeURIComponent(id)}/prompt`, { prompt: { text } });
      // A session still called by its creation time takes its first words.
      if (firstPrompt && s && /^New session - /.test(s.title || "")) {
        const title = text.replace(/\s+/g, " ").slice(0, 60);
        await api("PATCH", `/api/session/${encodeURIComponent(id)}`, { title });
        tellOtherTabs("list");
        refreshListSoon();
      }
    } catch (e) {
      showBanner("No se pudo enviar el mensaje: " + e.message, "error", 8000);
    } finally {
      $("send").disabled = false;
    }
  }

  async function stop() {
    const id = state.currentId;
    if (!id) return;
    try {
      await api("POST", `/api/session/${encodeURIComponent(id)}/cancel`);
    } catch (e) {
      showBanner("No se pudo detener: " + e.message, "error", 6000);
    }
  }

  // ---- Model choice ----

  function chosenModel() {
    const modelId = $("model-select").value;
    if (!modelId) return null;
    const ref = { id: modelId, providerId: $("provider-select").value };
    const variant = $("variant-select").value;
    if (variant) ref.variant = variant;
    return ref;
  }

  function fillSelect(select, options, value) {
    select.replaceChildren(...options.map(([v, label]) => el("option", { value: v, text: label })));
    if (options.some(([v]) => v === value)) select.value = value;
  }

  function fillModels(providerId, modelId, variant) {
    const models = state.models.filter((m) => m.providerId === providerId);
    fillSelect($("model-select"), models.map((m) => [m.id, m.name || m.id]), modelId);
    fillVariants(variant);
  }

  function fillVariants(variant) {
    const model = state.models.find((m) => m.providerId === $("provider-select").value && m.id === $("model-select").value);
    const variants = (model && model.variants) || [];
    const options = [["", "Variante predeterminada"], ...variants.map((v) => [v.id, v.label || v.id])];
    fillSelect($("variant-select"), options, variant || "");
    $("variant-select").hidden = variants.length === 0;
  }

  function syncModelChoice() {
    const s = currentSession();
    const m = (s && s.model) || state.defaultModel;
    let providerId = m.providerId;
    if (!providerId) {
      const offering = state.models.find((x) => x.id === m.id);
      providerId = offering ? offering.providerId : $("provider-select").value;
    }
    $("provider-select").value = providerId;
    fillModels(providerId, m.id, m.variant);
  }

  async function loadModels() {
    try {
      const [providers, models] = await Promise.all([api("GET", "/api/providers"), api("GET", "/api/model")]);
      state.providers = ((providers && providers.data) || []).sort((a, b) => (a.name || a.id).localeCompare(b.name || b.id));
      state.models = (models && models.data) || [];
      if (models && models.default) state.defaultModel = models.default;
    } catch (e) {
      return;
    }
    const withModels = state.providers.filter((p) => state.models.some((m) => m.providerId === p.id));
    fillSelect(
      $("provider-select"),
      withModels.map((p) => [p.id, p.connected ? p.name || p.id : `${p.name || p.id} (sin clave)`]),
      $("provider-select").value || state.defaultModel.providerId,
    );
    syncModelChoice();
    renderProviders();
  }

  async function modelChanged() {
    const id = state.currentId;
    const choice = chosenModel();
    if (!id || !choice) return;
    try {
      await api("PATCH", `/api/session/${encodeURIComponent(id)}`, { model: choice });
      const s = currentSession();
      if (s) s.model = choice;
    } catch (e) {
      showBanner("No se pudo cambiar el modelo: " + e.message, "error", 6000);
    }
  }

  // ---- Keys ----

  function renderProviders() {
    const ul = $("providers");
    ul.replaceChildren(
      ...state.providers.map((p) => {
        const inputId = `key-${p.id}`;
        const input = el("input", { id: inputId, type: "password", autocomplete: "off", spellcheck: "false", placeholder: p.apiKey ? "Reemplazar la clave" : "Pegar la clave" });
        const status = p.apiKey ? el("code", { class: "masked-key", text: p.apiKey }) : el("span", { class: "muted", text: p.connected ? "No necesita clave" : "Sin clave" });
        const form = el(
          "form",
          { class: "key-form" },
          el("label", { for: inputId, class: "visually-hidden", text: `Clave de ${p.name || p.id}` }),
          input,
          el("button", { type: "submit", class: "primary", text: "Guardar" }),
        );
        form.addEventListener("submit", async (e) => {
          e.preventDefault();
          const key = input.value.trim();
          if (!key) return;
          try {
            await api("POST", "/api/provider/apikey", { provider: p.id, apiKey: key });
            input.value = "";
            tellOtherTabs("keys");
            await loadModels();
            showBanner(`Clave de ${p.name || p.id} guardada.`, "", 3000);
          } catch (err) {
            showBanner("No se pudo guardar la clave: " + err.message, "error", 6000);
          }
        });
        return el(
          "li",
          { class: "provider", "data-provider": p.id },
          el("div", { class: "provider-head" }, el("strong", { text: p.name || p.id }), el("span", { class: "badge " + (p.connected ? "ok" : ""), text: p.connected ? "Conectado" : "Sin conectar" })),
          el("div", { class: "provider-key" }, status),
          form,
        );
      }),
    );
  }

  // ---- Sidebar on narrow screens ----

  function openSidebar() {
    document.body.classList.add("sidebar-open");
    $("scrim").hidden = false;
    $("toggle-sidebar").setAttribute("aria-expanded", "true");
  }
  function closeSidebar() {
    document.body.classList.remove("sidebar-open");
    $("scrim").hidden = true;
    $("toggle-sidebar").setAttribute("aria-expanded", "false");
  }

  // ---- Event stream ----
  //
  // Read with fetch rather than EventSource, which can send no
  // "Authorization" header and hands a burst of thousands of events to the
  // page in one task, which blocks it; here every read is a task of its own
  // and long bursts are cut into slices.

  let everOpened = false;
  let lost = false;
  let retryDelay = 1000;
  const kFramesPerSlice = 300;

  const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));

  function streamOpened() {
    retryDelay = 1000;
    if (lost) {
      // Whatever happened while the stream was down is read again.
      lost = false;
      showBanner(texts.reconnected, "", 2500);
      resync();
    } else if (!everOpened) {
      hideBanner();
    }
    everOpened = true;
  }

  function streamLost() {
    if (!lost) {
      lost = true;
      showBanner(texts.offline, "error");
      abandonLive();
    }
  }

  function handleFrame(frame) {
    let data = "";
    for (const line of frame.split("\n")) {
      if (line.startsWith("data:")) data += (data ? "\n" : "") + line.slice(line[5] === " " ? 6 : 5);
    }
    if (!data) return; // a comment: the greeting or a ping
    let event;
    try {
      event = JSON.parse(data);
    } catch (err) {
      return;
    }
    onRunEvent(event.type, event.data || {});
  }

  async function readEvents() {
    const resp = await fetch(apiBase + "/api/event", { cache: "no-store", headers: { Accept: "text/event-stream", ...authHeaders() } });
    if (!resp.ok || !resp.body) {
      if (resp.status === 401) lockOut();
      throw new ApiError(resp.status, "event stream refused");
    }
    streamOpened();
    const reader = resp.body.pipeThrough(new TextDecoderStream()).getReader();
    let buffer = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      buffer += value;
      let start = 0;
      let handled = 0;
      for (let end; (end = buffer.indexOf("\n\n", start)) >= 0; start = end + 2) {
        handleFrame(buffer.slice(start, end));
        if (++handled % kFramesPerSlice === 0) await nextTask();
      }
      buffer = buffer.slice(start);
    }
  }

  async function connectEvents() {
    for (;;) {
      await haveAccess();
      try {
        await readEvents();
      } catch (e) {
        // Refused for its token: tried again once the tab has another.
        if (e instanceof ApiError && e.status === 401) continue;
        /* otherwise refused or cut: tried again below */
      }
      streamLost();
      await new Promise((resolve) => setTimeout(resolve, retryDelay));
      retryDelay = Math.min(retryDelay * 2, 15000);
    }
  }

  // The live reply cannot be followed any further once the stream is gone.
  function abandonLive() {
    if (!state.live) return;
    closeLiveText(state.live);
    state.live = null;
  }

  async function resync() {
    await loadSessions();
    if (state.currentId) {
      if (!state.sessions.some((s) => s.id === state.currentId)) {
        // Deleted meanwhile, unless it is a fork the list does not show.
        try {
          await api("GET", `/api/session/${encodeURIComponent(state.currentId)}`);
        } catch (e) {
          await openSession(null);
          return;
        }
      }
      await openSession(state.currentId, { keepUrl: true, force: true });
    }
    loadModels();
  }

  // ---- Start ----

  function wire() {
    $("access-form").addEventListener("submit", submitToken);
    // The page can do nothing without access: the dialog stays until it has
    // it (a browser may close it on Escape all the same).
    $("access-dialog").addEventListener("cancel", (e) => e.preventDefault());
    $("access-dialog").addEventListener("close", () => {
      if (!accessToken) $("access-dialog").showModal();
    });
    $("sessions").addEventListener("scroll", () => {
      const l = $("sessions");
      if (l.scrollHeight - l.scrollTop - l.clientHeight < 200) loadMoreSessions();
    });
    $("conversation").addEventListener("scroll", () => {
      if ($("conversation").scrollTop < 200) loadOlderMessages();
    });
    $("new-session").addEventListener("click", () => newSession().catch((e) => showBanner("No se pudo crear la sesión: " + e.message, "error", 6000)));
    $("archive-session").addEventListener("click", () => archiveCurrent().catch((e) => showBanner("No se pudo archivar: " + e.message, "error", 6000)));
    $("delete-session").addEventListener("click", () => deleteCurrent().catch((e) => showBanner("No se pudo eliminar: " + e.message, "error", 6000)));
    $("composer").addEventListener("submit", (e) => {
      e.preventDefault();
      send();
    });
    $("prompt").addEventListener("keydown", (e) => {
      if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
        e.preventDefault();
        send();
      }
    });
    $("prompt").addEventListener("input", autoGrow);
    $("stop").addEventListener("click", stop);
    $("provider-select").addEventListener("change", () => {
      fillModels($("provider-select").value, "", "");
      modelChanged();
    });
    $("model-select").addEventListener("change", () => {
      fillVariants("");
      modelChanged();
    });
    $("variant-select").addEventListener("change", modelChanged);
    $("open-keys").addEventListener("click", () => {
      closeSidebar();
      $("keys-dialog").showModal();
      loadModels();
    });
    $("toggle-sidebar").addEventListener("click", () => (document.body.classList.contains("sidebar-open") ? closeSidebar() : openSidebar()));
    $("scrim").addEventListener("click", closeSidebar);
    document.addEventListener("keydown", (e) => {
      if (e.key === "Escape" && document.body.classList.contains("sidebar-open")) closeSidebar();
    });
    if (channel) {
      channel.onmessage = (e) => {
        if (e.data === "keys") loadModels();
        else loadSessions();
      };
    }
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "visible") loadSessions();
    });
    // Relative times stay fresh.
    setInterval(renderSessionList, 60000);
  }

  async function start() {
    wire();
    await redeemLinkCode();
    await haveAccess();
    connectEvents();
    const wanted = decodeURIComponent(location.hash.slice(1));
    await Promise.all([loadSessions(), loadModels()]);
    if (wanted) await openSession(wanted, { keepUrl: true });
    else showConversationChrome();
    document.body.dataset.ready = "true";
    performance.mark("zumi-ready");
  }

  start();
})();
