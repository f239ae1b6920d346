// The dialog that lets a tab in: the page can do nothing without the
// server's token, which it gets from the one-time code of the address
// `zumi serve` opens, or from the user, who pastes it.
import { $ } from "./dom.js";

const texts = {
  codeRefused: "Ese enlace ya se usó o caducó.",
  tokenRefused: "Ese token no abre este servidor.",
  unreachable: "No se pudo contactar con el servidor.",
};

export class AccessDialog {
  // `onAdmitted()` after the tab got a token it had not before.
  constructor(api, onAdmitted) {
    this.api = api;
    this.onAdmitted = onAdmitted;
    this.dialog = $("access-dialog");
    api.onRefused = () => this.ask();
    $("access-form").addEventListener("submit", (e) => {
      e.preventDefault();
      this.submit();
    });
    // It stays until the tab has access (a browser may close it on Escape
    // all the same).
    this.dialog.addEventListener("cancel", (e) => e.preventDefault());
    this.dialog.addEventListener("close", () => {
      if (!api.token) this.dialog.showModal();
    });
  }

  ask() {
    if (!this.dialog.open) this.dialog.showModal();
  }

  showError(text) {
    $("access-error").textContent = text;
    $("access-error").hidden = false;
  }

  admitted() {
    $("access-error").hidden = true;
    if (this.dialog.open) this.dialog.close();
    this.onAdmitted();
  }

  // The code of the address the server opened: taken off the address bar at
  // once (it works a single time) and exchanged for the token. A tab that
  // already holds one keeps it when the code no longer works.
  async redeemLinkCode() {
    const url = new URL(location.href);
    const code = url.searchParams.get("code");
    if (!code) return;
    url.searchParams.delete("code");
    history.replaceState(null, "", url);
    let ok;
    try {
      ok = await this.api.redeem(code);
    } catch (e) {
      if (!this.api.token) this.showError(`${texts.unreachable} (${e.message})`);
      return;
    }
    if (ok) this.admitted();
    else if (!this.api.token) this.showError(texts.codeRefused);
  }

  // A pasted token is tried on the API before the tab keeps it.
  async submit() {
    const token = $("access-token").value.trim();
    if (!token) return;
    let status;
    try {
      status = await this.api.tryToken(token);
    } catch (e) {
      this.showError(`${texts.unreachable} (${e.message})`);
      return;
    }
    if (status !== 200) {
      this.showError(status === 401 ? texts.tokenRefused : `HTTP ${status}`);
      return;
    }
    $("access-token").value = "";
    this.api.admit(token);
    this.admitted();
  }

  // Resolves once the tab holds a token, asking the user for one until then.
  async ready() {
    if (!this.api.token) this.ask();
    await this.api.ready();
  }
}
