// The composer: what the user writes stays in it until the server accepted
// it; a failed send says so, keeps the text and offers to try again.
import { $ } from "./dom.js";
import { describeError, sessionPath } from "./api.js";

export class Composer {
  // `hooks`: sessionFor(text) resolves with the session to send to (made
  // for the first message), stop(), accepted(id).
  constructor(store, api, conversation, hooks) {
    this.store = store;
    this.api = api;
    this.conversation = conversation;
    this.hooks = hooks;
    this.sending = false;
    this.area = $("prompt");
    store.watch(["running", "currentId"], () => this.render());
    $("composer").addEventListener("submit", (e) => {
      e.preventDefault();
      this.send();
    });
    this.area.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
        e.preventDefault();
        this.send();
      }
    });
    this.area.addEventListener("input", () => this.autoGrow());
    $("stop").addEventListener("click", () => this.hooks.stop());
    $("send-retry").addEventListener("click", () => this.send());
  }

  running() {
    const { currentId, running } = this.store.state;
    return !!currentId && running.has(currentId);
  }

  render() {
    const running = this.running();
    $("stop").hidden = !running;
    $("send").hidden = running;
  }

  autoGrow() {
    const t = this.area;
    t.style.height = "auto";
    t.style.height = Math.min(t.scrollHeight, 240) + "px";
  }

  showFailure(text) {
    $("send-error-text").textContent = text;
    $("send-error").hidden = !text;
  }

  async send() {
    const text = this.area.value.trim();
    if (!text || this.sending || this.running()) return;
    this.sending = true;
    this.showFailure("");
    this.area.readOnly = true;
    $("send").disabled = true;
    const pending = this.conversation.showPending(text);
    try {
      const id = await this.hooks.sessionFor(text);
      await this.api.post(sessionPath(id, "prompt"), { prompt: { text } });
      this.area.value = "";
      this.autoGrow();
      this.hooks.accepted(id);
    } catch (e) {
      pending.remove();
      this.store.changed("messages");
      this.showFailure(`No se pudo enviar el mensaje: ${describeError(e)}. El texto sigue en el cuadro.`);
    } finally {
      this.sending = false;
      this.area.readOnly = false;
      $("send").disabled = false;
    }
  }
}
