// The "Claves de API" dialog: each provider with its masked key, a badge
// that says what is known about the key, and forms to save, test and delete
// it.
import { $, el } from "./dom.js";
import { describeError } from "./api.js";
import { confirmDialog } from "./dialogs.js";

const badges = {
  none: ["Sin clave", ""],
  stored: ["Guardada", "stored"],
  verified: ["Verificada", "ok"],
  rejected: ["Rechazada", "bad"],
  keyless: ["No necesita clave", "ok"],
};

function keyState(p) {
  if (p.keyState) return p.keyState;
  if (p.apiKey) return "stored";
  return p.connected ? "keyless" : "none";
}

const testResults = {
  verified: "El proveedor aceptó la clave.",
  rejected: "El proveedor rechazó la clave.",
  unreachable: "No se pudo comprobar la clave: ",
};

export class KeysDialog {
  // `hooks`: reload() reads providers and models again, banner(text, kind),
  // tellOtherTabs().
  constructor(store, api, hooks) {
    this.store = store;
    this.api = api;
    this.hooks = hooks;
    this.notes = new Map(); // provider id → the last test's sentence
    store.watch(["providers"], () => this.render());
  }

  open(providerId) {
    $("keys-dialog").showModal();
    const input = providerId && document.querySelector(`.provider[data-provider="${CSS.escape(providerId)}"] input`);
    if (input) input.focus();
    this.hooks.reload();
  }

  async save(p, input) {
    const key = input.value.trim();
    if (!key) return;
    try {
      await this.api.post("/api/provider/apikey", { provider: p.id, apiKey: key });
    } catch (e) {
      this.hooks.banner("No se pudo guardar la clave: " + describeError(e), "error");
      return;
    }
    input.value = "";
    this.notes.delete(p.id);
    this.hooks.tellOtherTabs();
    await this.hooks.reload();
    this.hooks.banner(`Clave de ${p.name || p.id} guardada.`, "");
    this.refocus(p.id, "input");
  }

  async test(p) {
    this.notes.set(p.id, "Probando…");
    this.render();
    let result;
    try {
      result = await this.api.post("/api/provider/apikey/test", { provider: p.id });
    } catch (e) {
      this.notes.set(p.id, "No se pudo probar la clave: " + describeError(e));
      this.render();
      this.refocus(p.id, ".key-test");
      return;
    }
    const sentence = testResults[result.result] || testResults.unreachable;
    this.notes.set(p.id, result.result === "unreachable" ? sentence + (result.message || "") : sentence);
    await this.hooks.reload();
    this.refocus(p.id, ".key-test");
  }

  async remove(p) {
    const ok = await confirmDialog(`¿Borrar la clave de ${p.name || p.id}?`, "Borrar");
    if (!ok) return;
    try {
      await this.api.delete("/api/provider/apikey?provider=" + encodeURIComponent(p.id));
    } catch (e) {
      this.hooks.banner("No se pudo borrar la clave: " + describeError(e), "error");
      return;
    }
    this.notes.delete(p.id);
    this.hooks.tellOtherTabs();
    await this.hooks.reload();
    this.refocus(p.id, "input");
  }

  // After a render the focus goes back into the provider's row.
  refocus(providerId, selector) {
    const row = document.querySelector(`.provider[data-provider="${CSS.escape(providerId)}"]`);
    const target = row && (row.querySelector(selector) || row.querySelector("input"));
    if (target && $("keys-dialog").open) target.focus();
  }

  render() {
    const ul = $("providers");
    ul.replaceChildren(...this.store.state.providers.map((p) => this.row(p)));
  }

  row(p) {
    const name = p.name || p.id;
    const inputId = `key-${p.id}`;
    const input = el("input", {
      id: inputId,
      type: "password",
      autocomplete: "off",
      spellcheck: "false",
      placeholder: p.apiKey ? "Reemplazar la clave" : "Pegar la clave",
    });
    const form = el(
      "form",
      { class: "key-form" },
      el("label", { for: inputId, class: "visually-hidden", text: `Clave de ${name}` }),
      input,
      el("button", { type: "submit", class: "primary", text: "Guardar" }),
    );
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      this.save(p, input);
    });
    const state = keyState(p);
    const [label, cls] = badges[state] || badges.none;
    // A stored key: masked, with what can be done with it.
    const actions =
      p.apiKey &&
      el(
        "div",
        { class: "key-actions" },
        el("code", { class: "masked-key", text: p.apiKey }),
        el("button", { type: "button", class: "ghost key-test", text: "Probar", onclick: () => this.test(p) }),
        el("button", {
          type: "button",
          class: "ghost danger key-delete",
          text: "Borrar",
          "aria-label": `Borrar la clave de ${name}`,
          onclick: () => this.remove(p),
        }),
      );
    const note = this.notes.get(p.id);
    return el(
      "li",
      { class: "provider", "data-provider": p.id },
      el(
        "div",
        { class: "provider-head" },
        el("strong", { text: name }),
        el("span", { class: "badge key-badge " + cls, text: label }),
      ),
      actions,
      note ? el("p", { class: "key-note", role: "status", text: note }) : null,
      form,
    );
  }
}
