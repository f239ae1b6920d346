// The model chooser: one button naming the provider, the model and the
// variant in full, which opens a searchable list of every choice.
import { $, el } from "./dom.js";
import { describeError, sessionPath } from "./api.js";

// Every choice: a model of a provider, with each of its variants.
function choices(state) {
  const providers = new Map(state.providers.map((p) => [p.id, p]));
  const out = [];
  for (const m of state.models) {
    const p = providers.get(m.providerId);
    const provider = p ? p.name || p.id : m.providerId;
    const keyless = p && !p.connected;
    const base = { providerId: m.providerId, id: m.id, provider, model: m.name || m.id, keyless };
    out.push({ ...base, variant: "", variantLabel: "" });
    for (const v of m.variants || []) out.push({ ...base, variant: v.id, variantLabel: v.label || v.id });
  }
  return out;
}

const choiceText = (c) => [c.provider, c.model, c.variantLabel].filter(Boolean).join(" · ");

export class ModelChooser {
  // `hooks`: banner(text, kind).
  constructor(store, api, hooks) {
    this.store = store;
    this.api = api;
    this.hooks = hooks;
    this.active = 0;
    this.shown = [];
    this.button = $("model-button");
    this.popover = $("model-popover");
    this.search = $("model-search");
    this.list = $("model-list");
    store.watch(["providers", "models", "currentId", "sessions", "archived", "record", "draftModel"], () =>
      this.renderButton(),
    );
    this.button.addEventListener("click", () => (this.popover.hidden ? this.open() : this.close(true)));
    this.search.addEventListener("input", () => {
      this.active = 0;
      this.renderList();
    });
    this.search.addEventListener("keydown", (e) => this.onKey(e));
    document.addEventListener("pointerdown", (e) => {
      if (!this.popover.hidden && !this.popover.contains(e.target) && !this.button.contains(e.target))
        this.close(false);
    });
  }

  // The model of the open session, or the one chosen for a new session, or
  // the server's default.
  current() {
    const s = this.store.state;
    const session = s.sessions.find((x) => x.id === s.currentId);
    const m = (session && session.model) || (!s.currentId && s.draftModel) || s.defaultModel;
    const all = choices(s);
    const match =
      all.find(
        (c) => c.id === m.id && (!m.providerId || c.providerId === m.providerId) && c.variant === (m.variant || ""),
      ) || all.find((c) => c.id === m.id);
    return match || null;
  }

  // The choice as the API takes it.
  chosen() {
    const c = this.current();
    if (!c) return null;
    const ref = { id: c.id, providerId: c.providerId };
    if (c.variant) ref.variant = c.variant;
    return ref;
  }

  renderButton() {
    const c = this.current();
    const text = c ? choiceText(c) : "Elegir modelo";
    this.button.querySelector(".model-name").textContent = text;
    this.button.title = `Modelo: ${text}`;
    this.button.setAttribute("aria-label", `Modelo: ${text}. Cambiar`);
  }

  open() {
    this.popover.hidden = false;
    this.button.setAttribute("aria-expanded", "true");
    this.search.value = "";
    const all = choices(this.store.state);
    const c = this.current();
    this.active = Math.max(0, c ? all.findIndex((x) => choiceText(x) === choiceText(c)) : 0);
    this.renderList();
    this.search.focus();
  }

  close(refocus) {
    if (this.popover.hidden) return;
    this.popover.hidden = true;
    this.button.setAttribute("aria-expanded", "false");
    if (refocus) this.button.focus();
  }

  renderList() {
    const words = this.search.value.toLowerCase().split(/\s+/).filter(Boolean);
    this.shown = choices(this.store.state).filter((c) => {
      const text = (choiceText(c) + " " + c.id).toLowerCase();
      return words.every((w) => text.includes(w));
    });
    if (this.active >= this.shown.length) this.active = Math.max(0, this.shown.length - 1);
    const current = this.current();
    this.list.replaceChildren(
      ...this.shown.map((c, i) =>
        el(
          "li",
          {
            id: `model-option-${i}`,
            role: "option",
            class: "model-option" + (i === this.active ? " active" : ""),
            "aria-selected": current && choiceText(c) === choiceText(current) ? "true" : "false",
            onclick: () => this.choose(c),
          },
          el("span", { class: "model-option-name", text: choiceText(c) }),
          c.keyless ? el("span", { class: "muted small", text: "sin clave" }) : null,
        ),
      ),
    );
    if (this.shown.length) {
      this.search.setAttribute("aria-activedescendant", `model-option-${this.active}`);
    } else {
      this.search.removeAttribute("aria-activedescendant");
      this.list.append(
        el("li", {
          role: "option",
          "aria-disabled": "true",
          class: "muted model-none",
          text: "Ningún modelo coincide.",
        }),
      );
    }
    const active = this.list.children[this.active];
    if (active) active.scrollIntoView({ block: "nearest" });
  }

  onKey(e) {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const n = this.shown.length;
      if (!n) return;
      this.active = (this.active + (e.key === "ArrowDown" ? 1 : -1) + n) % n;
      this.renderList();
    } else if (e.key === "Enter") {
      e.preventDefault();
      if (this.shown[this.active]) this.choose(this.shown[this.active]);
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      this.close(true);
    }
  }

  async choose(c) {
    this.close(true);
    const ref = { id: c.id, providerId: c.providerId };
    if (c.variant) ref.variant = c.variant;
    const { state } = this.store;
    const id = state.currentId;
    if (!id) {
      // Kept for the session the first message makes.
      this.store.set({ draftModel: ref });
      return;
    }
    try {
      await this.api.patch(sessionPath(id), { model: ref });
    } catch (e) {
      this.hooks.banner("No se pudo cambiar el modelo: " + describeError(e), "error");
      return;
    }
    const s = state.sessions.find((x) => x.id === id);
    if (s) s.model = ref;
    this.store.changed("sessions");
  }

  async load() {
    let providers, models;
    try {
      [providers, models] = await Promise.all([this.api.get("/api/providers"), this.api.get("/api/model")]);
    } catch (e) {
      this.hooks.banner("No se pudieron leer los modelos: " + describeError(e), "error");
      return;
    }
    const patch = {
      providers: ((providers && providers.data) || []).sort((a, b) => (a.name || a.id).localeCompare(b.name || b.id)),
      models: (models && models.data) || [],
    };
    if (models && models.default) patch.defaultModel = models.default;
    this.store.set(patch);
  }
}
