// The session list: newest first, a page at a time, grouped by day; a search
// through the server's filter; the archived sessions in a section of their
// own; each row's actions in a menu. The list is one Tab stop: arrow keys
// move inside it.
import { $, el, dayLabel, timeAgo } from "./dom.js";
import { ApiError, describeError, sessionPath } from "./api.js";
import { confirmDialog, textDialog } from "./dialogs.js";

export const sessionTitle = (s) => (s && s.title) || "Sesión sin título";

export class Sidebar {
  // `hooks`: open(id), openNew(), banner(text, kind), tellOtherTabs().
  constructor(store, api, menu, hooks) {
    this.store = store;
    this.api = api;
    this.menu = menu;
    this.hooks = hooks;
    this.asked = 0; // answers older than the one shown are dropped
    this.shown = 0;
    this.moreLoading = false;
    this.searchTimer = 0;
    store.watch(["sessions", "archived", "running", "currentId", "showArchived"], () => this.render());
    for (const id of ["sessions", "archived"]) $(id).addEventListener("keydown", (e) => this.onKey(e));
    $("sessions").addEventListener("scroll", () => this.fill());
    $("session-search").addEventListener("input", () => {
      clearTimeout(this.searchTimer);
      this.searchTimer = setTimeout(() => this.search($("session-search").value.trim()), 250);
    });
    $("archived-toggle").addEventListener("click", () => {
      const show = !this.store.state.showArchived;
      this.store.set({ showArchived: show });
      if (show) this.loadArchived();
    });
  }

  query(extra) {
    const q = this.store.state.query;
    return "/api/session?include=forks" + extra + (q ? "&q=" + encodeURIComponent(q) : "");
  }

  search(q) {
    if (q === this.store.state.query) return;
    this.store.set({ query: q });
    this.load();
    if (this.store.state.showArchived) this.loadArchived();
  }

  // Reads the first page again, keeping the older pages already shown below
  // it. Loads overlap (a tab's own change, the bus, another tab) and their
  // answers may come back in any order: an older one than shown is dropped.
  async load() {
    const asked = ++this.asked;
    const runChanges = this.store.state.runChanges;
    let list, runs;
    try {
      [list, runs] = await Promise.all([this.api.get(this.query("&archived=exclude")), this.api.get("/api/run")]);
    } catch (e) {
      // A server that is away is told by the event stream's banner; the
      // list is read again when it is back.
      if (!(e instanceof ApiError && e.status === 0)) {
        this.hooks.banner("No se pudo leer la lista de sesiones: " + describeError(e), "error");
      }
      return false;
    }
    if (asked < this.shown) return true;
    this.shown = asked;
    const fresh = ((list && list.data) || []).filter((s) => s.status !== "archived");
    const seen = new Set(fresh.map((s) => s.id));
    const last = fresh[fresh.length - 1];
    const { state } = this.store;
    const older =
      list && list.nextCursor && last
        ? state.sessions.filter((s) => !seen.has(s.id) && s.updatedAt <= last.updatedAt)
        : [];
    const patch = { sessions: fresh.concat(older) };
    // Runs that started or ended while the list was read are known from
    // their events, which are newer than the answer.
    if (state.runChanges === runChanges) {
      patch.running = new Set((runs && runs.data) || []);
      patch.waiting = new Map(((runs && runs.waiting) || []).map((r) => [`${r.sessionId} ${r.callId}`, r]));
    }
    if (!older.length) patch.sessionsCursor = (list && list.nextCursor) || null;
    this.store.set(patch);
    this.fill();
    if (state.showArchived) this.loadArchived();
    return true;
  }

  async loadArchived() {
    try {
      const list = await this.api.get(this.query("&archived=only&limit=100"));
      this.store.set({ archived: ((list && list.data) || []).filter((s) => s.status === "archived") });
    } catch (e) {
      this.hooks.banner("No se pudieron leer las sesiones archivadas: " + describeError(e), "error");
    }
  }

  async loadMore() {
    const cursor = this.store.state.sessionsCursor;
    if (!cursor || this.moreLoading) return;
    this.moreLoading = true;
    let list;
    try {
      list = await this.api.get(this.query("&archived=exclude&before=" + encodeURIComponent(cursor)));
    } catch (e) {
      this.hooks.banner("No se pudo leer la lista de sesiones: " + describeError(e), "error");
      return;
    } finally {
      this.moreLoading = false;
    }
    if (this.store.state.sessionsCursor !== cursor) return; // read again meanwhile
    const seen = new Set(this.store.state.sessions.map((s) => s.id));
    const more = ((list && list.data) || []).filter((s) => !seen.has(s.id) && s.status !== "archived");
    this.store.set({
      sessions: this.store.state.sessions.concat(more),
      sessionsCursor: (list && list.nextCursor) || null,
    });
    this.fill();
  }

  // A list too short to scroll could never reach its end: the next page
  // comes at once.
  fill() {
    const l = $("sessions");
    if (this.store.state.sessionsCursor && l.scrollHeight - l.scrollTop - l.clientHeight < 200) this.loadMore();
  }

  // ---- Rendering ----

  row(s, state) {
    const current = s.id === state.currentId;
    const title = sessionTitle(s);
    const running = state.running.has(s.id);
    const open = el(
      "button",
      {
        type: "button",
        class: "session-open",
        tabindex: "-1",
        "aria-current": current ? "true" : null,
        onclick: () => this.hooks.open(s.id),
      },
      el(
        "span",
        { class: "session-name" },
        running ? el("span", { class: "run-dot", title: "En curso", "aria-label": "en curso", role: "img" }) : null,
        el("span", { class: "session-name-text", text: title }),
      ),
      el(
        "span",
        { class: "session-when" },
        s.parentId ? el("span", { class: "tag", text: "bifurcación" }) : null,
        document.createTextNode(timeAgo(s.updatedAt)),
      ),
    );
    const more = el("button", {
      type: "button",
      class: "ghost icon-button session-more",
      tabindex: "-1",
      "aria-haspopup": "menu",
      "aria-expanded": "false",
      "aria-label": `Acciones de «${title}»`,
      text: "⋯",
    });
    more.addEventListener("click", () => this.menu.open(more, this.actions(s)));
    const cls = "session" + (current ? " current" : "") + (s.status === "archived" ? " archived" : "");
    return el("li", { class: cls, "data-id": s.id }, open, more);
  }

  groups(sessions, state) {
    const out = [];
    let label = null;
    let ul = null;
    for (const s of sessions) {
      const day = dayLabel(s.updatedAt);
      if (day !== label) {
        label = day;
        ul = el("ul", { class: "session-group", "aria-label": day });
        out.push(el("h3", { class: "day-label", "aria-hidden": "true", text: day }), ul);
      }
      ul.append(this.row(s, state));
    }
    return out;
  }

  render() {
    const state = this.store.state;
    const focusedId = document.activeElement?.closest?.("#sessions li.session")?.dataset.id;
    const focusedMore = document.activeElement?.classList.contains("session-more");
    const parts = this.groups(state.sessions, state);
    const archivedList = el("div", { id: "archived-list", class: "archived-list" });
    if (state.showArchived) {
      if (state.archived.length) archivedList.append(...this.groups(state.archived, state));
      else archivedList.append(el("p", { class: "muted sessions-empty", text: "No hay sesiones archivadas." }));
    }
    $("sessions").replaceChildren(...parts);
    $("archived").replaceChildren(archivedList);
    archivedList.hidden = !state.showArchived;
    $("archived-toggle").setAttribute("aria-expanded", String(state.showArchived));
    $("sessions-empty").hidden = state.sessions.length > 0;
    $("sessions-empty").textContent = state.query
      ? "Ninguna sesión coincide con la búsqueda."
      : "Todavía no hay sesiones.";
    // One Tab stop: the open session's row, or the first.
    const buttons = this.rowButtons();
    const stop =
      buttons.find((b) => b.closest("li").dataset.id === focusedId) ||
      buttons.find((b) => b.getAttribute("aria-current") === "true") ||
      buttons[0];
    if (stop) {
      stop.tabIndex = 0;
      if (focusedId && stop.closest("li").dataset.id === focusedId) {
        (focusedMore ? stop.nextElementSibling : stop).focus();
      }
    }
  }

  rowButtons() {
    return [...document.querySelectorAll("#sessions .session-open, #archived .session-open")];
  }

  onKey(e) {
    const li = e.target.closest("li.session");
    if (!li) return;
    const buttons = this.rowButtons();
    const open = li.querySelector(".session-open");
    const i = buttons.indexOf(open);
    let next = null;
    if (e.key === "ArrowDown") next = buttons[i + 1];
    else if (e.key === "ArrowUp") next = buttons[i - 1];
    else if (e.key === "Home") next = buttons[0];
    else if (e.key === "End") next = buttons[buttons.length - 1];
    else if (e.key === "ArrowRight" && e.target === open) next = li.querySelector(".session-more");
    else if (e.key === "ArrowLeft" && e.target !== open) next = open;
    if (!next) return;
    e.preventDefault();
    for (const b of buttons) b.tabIndex = -1;
    (next.classList.contains("session-open") ? next : open).tabIndex = 0;
    next.focus();
  }

  // ---- Actions ----

  actions(s) {
    const archived = s.status === "archived";
    return [
      { label: "Renombrar", run: () => this.rename(s) },
      archived
        ? { label: "Desarchivar", run: () => this.setArchived(s, false) }
        : { label: "Archivar", run: () => this.setArchived(s, true) },
      { label: "Eliminar", danger: true, run: () => this.remove(s) },
    ];
  }

  async changed() {
    this.hooks.tellOtherTabs();
    await this.load();
  }

  async rename(s) {
    const title = await textDialog("Nuevo nombre de la sesión", sessionTitle(s));
    if (!title || title === s.title) return;
    try {
      await this.api.patch(sessionPath(s.id), { title });
    } catch (e) {
      this.hooks.banner("No se pudo renombrar la sesión: " + describeError(e), "error");
      return;
    }
    await this.changed();
    this.hooks.renamed(s.id);
  }

  async setArchived(s, archived) {
    try {
      if (archived) await this.api.post(sessionPath(s.id, "archive"));
      else await this.api.patch(sessionPath(s.id), { archived: false });
    } catch (e) {
      this.hooks.banner(
        (archived ? "No se pudo archivar la sesión: " : "No se pudo desarchivar la sesión: ") + describeError(e),
        "error",
      );
      return;
    }
    await this.changed();
    await this.loadArchived();
    this.hooks.banner(archived ? "Sesión archivada." : "Sesión desarchivada.", "");
  }

  async remove(s) {
    const ok = await confirmDialog(
      `¿Eliminar la sesión «${sessionTitle(s)}» y todos sus mensajes? No se puede deshacer.`,
    );
    if (!ok) return;
    try {
      await this.api.delete(sessionPath(s.id));
    } catch (e) {
      this.hooks.banner("No se pudo eliminar la sesión: " + describeError(e), "error");
      return;
    }
    if (this.store.state.currentId === s.id) this.hooks.openNew();
    this.store.set({ archived: this.store.state.archived.filter((x) => x.id !== s.id) });
    await this.changed();
    this.hooks.banner("Sesión eliminada.", "");
  }
}
