// The browser page of `zumi serve`: sessions, the conversation with its live
// run, the composer, the model choice and the API keys. It talks only to the
// server that served it (same origin), over the JSON API and the event
// stream. This module builds the parts and wires them together.
import { $ } from "./dom.js";
import { Api, describeError, sessionPath } from "./api.js";
import { Store } from "./store.js";
import { Highlighter, setUpMarkdown } from "./markdown.js";
import { Menu } from "./menu.js";
import { Sidebar, sessionTitle } from "./sidebar.js";
import { Conversation } from "./conversation.js";
import { Composer } from "./composer.js";
import { ModelChooser } from "./models.js";
import { KeysDialog } from "./keys.js";
import { EventStream } from "./stream.js";
import { AccessDialog } from "./access.js";
import { waitingKey } from "./approval.js";

const store = new Store({
  sessions: [], // the list, newest first, archived ones left out
  sessionsCursor: null, // where its next page starts; null at its end
  query: "", // the search of the list
  archived: [], // the archived sessions, read when their section opens
  showArchived: false,
  running: new Set(), // session ids whose run is going
  waiting: new Map(), // "sessionId callId" → a permission request waiting for an answer
  runChanges: 0, // events that changed `running` or `waiting`; a list read meanwhile is older
  currentId: null, // the open session; null for a new one, made by its first message
  record: null, // the open session's record when the lists do not hold it
  messages: [], // stored messages of the open session shown, oldest first
  olderCursor: null, // where its older messages start; null when all are shown
  loadingMessages: false,
  loadingOlder: false,
  providers: [],
  models: [],
  defaultModel: { id: "", providerId: "" }, // the server's, from /api/model
  draftModel: null, // the model chosen for the session the next message makes
});

const api = new Api(location, sessionStorage);
const highlighter = new Highlighter();
const menu = new Menu($("action-menu"));

// Other tabs of this origin hear about list and key changes made here; events
// of runs reach every tab through the event stream anyway.
const channel = new BroadcastChannel("zumi");
const tellOtherTabs = (what) => channel.postMessage(what);

// ---- Banner ----

let bannerTimer = 0;
let offline = false; // the event stream is down: the banner says so until it is back

function banner(text, kind) {
  // While the server is away, that is the one thing to say.
  if (offline && kind === "error") return;
  const b = $("banner");
  b.textContent = text;
  b.className = "banner " + (kind || "");
  b.hidden = !text;
  clearTimeout(bannerTimer);
  // Errors stay a while longer than news.
  if (text) bannerTimer = setTimeout(() => (b.hidden = true), kind === "error" ? 8000 : 3000);
}

// ---- Parts ----

function currentSession(state = store.state) {
  const id = state.currentId;
  if (!id) return null;
  return (
    state.sessions.find((s) => s.id === id) ||
    state.archived.find((s) => s.id === id) ||
    (state.record && state.record.id === id ? state.record : null)
  );
}

const conversation = new Conversation(store, api, highlighter, {
  openKeys: (provider) => keys.open(provider),
  banner,
  fork: (messageId) => forkAt(messageId),
});

const sidebar = new Sidebar(store, api, menu, {
  open: (id) => openSession(id),
  openNew: () => openSession(null),
  banner,
  tellOtherTabs: () => tellOtherTabs("list"),
  renamed: () => renderChrome(),
});

const models = new ModelChooser(store, api, { banner });

const keys = new KeysDialog(store, api, {
  reload: () => models.load(),
  banner,
  tellOtherTabs: () => tellOtherTabs("keys"),
});

// A session being made: a retried send goes to it instead of making another.
let creating = null;

// The open session, or a new one for the first message, titled after it and
// with the model chosen meanwhile.
async function sessionFor(text) {
  if (store.state.currentId) return store.state.currentId;
  if (!creating) {
    creating = (async () => {
      const created = await api.post("/api/session", { approval: "ask" });
      const id = created.data.id;
      const change = { title: text.replace(/\s+/g, " ").slice(0, 60) };
      const model = models.chosen();
      if (model) change.model = model;
      await api.patch(sessionPath(id), change);
      store.set({ currentId: id, record: { ...created.data, ...change }, draftModel: null });
      setAddress(id);
      tellOtherTabs("list");
      sidebar.load();
      return id;
    })().finally(() => (creating = null));
  }
  return creating;
}

new Composer(store, api, conversation, {
  sessionFor,
  stop,
  accepted: (id) => {
    if (store.state.currentId === id && !conversation.live) conversation.thinking();
  },
});

async function stop() {
  const id = store.state.currentId;
  if (!id || !store.state.running.has(id)) return;
  try {
    await api.post(sessionPath(id, "cancel"));
  } catch (e) {
    banner("No se pudo detener: " + describeError(e), "error");
  }
}

async function forkAt(messageId) {
  const source = currentSession();
  try {
    const forked = await api.post(sessionPath(store.state.currentId, "fork"), {
      messageId,
      title: `${sessionTitle(source)} (bifurcación)`,
    });
    tellOtherTabs("list");
    await sidebar.load();
    await openSession(forked.data.id);
    banner("Sesión bifurcada.", "");
  } catch (e) {
    banner("No se pudo bifurcar la sesión: " + describeError(e), "error");
  }
}

// ---- The open session ----

function setAddress(id) {
  const url = new URL(location.href);
  url.hash = id || "";
  history.replaceState(null, "", url);
}

// Opens session `id`, or the empty conversation of a new one for null.
async function openSession(id) {
  store.set({ currentId: id, record: null });
  setAddress(id);
  closeSidebar();
  const opened = conversation.open(id);
  if (id && !currentSession()) {
    // A fork or an archived session that the list does not show.
    try {
      const record = await api.get(sessionPath(id));
      if (store.state.currentId === id) store.set({ record });
    } catch (e) {
      banner("No se pudo leer la sesión: " + describeError(e), "error");
    }
  }
  await opened;
}

function newSession() {
  openSession(null);
  $("prompt").focus();
}

function renderChrome() {
  const state = store.state;
  const s = currentSession(state);
  const open = !!state.currentId;
  const empty = $("messages").childElementCount === 0;
  $("welcome").hidden = open || !empty;
  $("loading").hidden = !state.loadingMessages && !state.loadingOlder;
  $("session-more").hidden = !open;
  const title = s ? sessionTitle(s) : open ? "Sesión" : "Nueva sesión";
  $("session-title").textContent = title;
  document.title = open ? `${title} · zumi` : "zumi";
}
store.watch(
  ["currentId", "sessions", "archived", "record", "messages", "loadingMessages", "loadingOlder"],
  renderChrome,
);

$("session-more").addEventListener("click", () => {
  const s = currentSession();
  if (s) menu.open($("session-more"), sidebar.actions(s));
});

// ---- Events ----

function setRunning(id, running) {
  const set = store.state.running;
  if (set.has(id) === running) return;
  if (running) set.add(id);
  else set.delete(id);
  store.changed("running");
}

let listTimer = 0;
function refreshListSoon() {
  if (listTimer) return;
  listTimer = setTimeout(() => {
    listTimer = 0;
    sidebar.load();
  }, 250);
}

function onEvent(type, data, eventId) {
  const sid = data.sessionId;
  if (type === "stream_reset") {
    // Events were missed: what is shown is read again.
    resync();
    return;
  }
  if (type === "permission_asked") store.state.waiting.set(waitingKey(data), data);
  else if (type === "permission_answered") store.state.waiting.delete(waitingKey(data));
  if (/^(permission_asked|permission_answered|session_next_step_started|session_next_step_ended)$/.test(type)) {
    store.state.runChanges++;
  }
  if (type === "session_next_step_started") setRunning(sid, true);
  else if (type === "session_next_step_ended") setRunning(sid, false);
  if (type === "session_updated" || type === "session_next_step_ended") refreshListSoon();
  if (sid && sid === store.state.currentId) conversation.onEvent(type, data, eventId);
}

const stream = new EventStream(api, {
  event: onEvent,
  opened: (again) => {
    offline = false;
    if (again) {
      banner("Conexión recuperada.", "");
      resync();
    } else {
      banner("");
    }
  },
  lost: () => {
    banner("Sin conexión con el servidor; reintentando…", "error");
    offline = true;
    clearTimeout(bannerTimer);
    conversation.abandonLive();
  },
});

// Whatever happened while the page was cut off is read again.
async function resync() {
  await sidebar.load();
  const id = store.state.currentId;
  if (id) {
    try {
      await api.get(sessionPath(id));
    } catch (e) {
      banner("La sesión abierta ya no existe: " + describeError(e), "error");
      await openSession(null);
      return;
    }
    await openSession(id);
  }
  models.load();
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

// ---- Keyboard ----

// Ctrl+Alt+N: new session; Ctrl+K or "/": search; Shift+Escape: the
// composer; Escape: closes what is open, else stops the run.
function onShortcut(e) {
  const typing = /^(INPUT|TEXTAREA|SELECT)$/.test(document.activeElement?.tagName || "");
  if (e.ctrlKey && e.altKey && e.key.toLowerCase() === "n") {
    e.preventDefault();
    newSession();
  } else if ((e.ctrlKey && e.key.toLowerCase() === "k") || (e.key === "/" && !typing)) {
    e.preventDefault();
    if (window.matchMedia("(max-width: 760px)").matches) openSidebar();
    $("session-search").focus();
  } else if (e.key === "Escape" && e.shiftKey) {
    e.preventDefault();
    $("prompt").focus();
  } else if (e.key === "Escape" && !document.querySelector("dialog[open]")) {
    if (document.body.classList.contains("sidebar-open")) closeSidebar();
    else if (!$("action-menu").hidden) menu.close(true);
    else if (!$("model-popover").hidden) models.close(true);
    else stop();
  }
}

// ---- Start ----

function wire() {
  $("new-session").addEventListener("click", newSession);
  $("open-keys").addEventListener("click", () => {
    closeSidebar();
    keys.open();
  });
  $("toggle-sidebar").addEventListener("click", () =>
    document.body.classList.contains("sidebar-open") ? closeSidebar() : openSidebar(),
  );
  $("scrim").addEventListener("click", closeSidebar);
  document.addEventListener("keydown", onShortcut);
  channel.onmessage = (e) => {
    if (e.data === "keys") models.load();
    else sidebar.load();
  };
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") sidebar.load();
  });
  // Relative times stay fresh.
  setInterval(() => store.changed("sessions"), 60000);
}

async function start() {
  setUpMarkdown();
  wire();
  const access = new AccessDialog(api, () => {
    if (document.body.dataset.ready === "true") resync();
  });
  await access.redeemLinkCode();
  await access.ready();
  stream.run();
  const wanted = decodeURIComponent(location.hash.slice(1));
  await Promise.all([sidebar.load(), models.load()]);
  if (wanted) await openSession(wanted);
  else renderChrome();
  $("prompt").focus();
  document.body.dataset.ready = "true";
  performance.mark("zumi-ready");
}

start();
