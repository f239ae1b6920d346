// Error blocks: a run that failed says why in a sentence, with what to do
// about it, and keeps the provider's own text under "Detalles".
import { el } from "./dom.js";

const sentences = {
  unauthorized: "El proveedor rechazó la clave de API. Revisa la clave en «Claves de API».",
  rate_limited: "El proveedor limita las peticiones. Espera un momento y vuelve a intentarlo.",
  server: "El proveedor tuvo un error. Vuelve a intentarlo en un momento.",
  connection: "No se pudo conectar con el proveedor. Revisa la conexión.",
  timeout: "El proveedor tardó demasiado en responder.",
  transport: "La conexión con el proveedor se cortó durante la respuesta.",
};

// `error`: {kind, status, message, provider}; `text`: the stored text of the
// error; `openKeys`: opens the keys dialog for a rejected key.
export function errorBlock(error, text, openKeys) {
  const kind = (error && error.kind) || "other";
  const status = error && typeof error.status === "number" ? error.status : null;
  const sentence =
    sentences[kind] || (status ? `La petición al modelo falló (${status}).` : "La petición al modelo falló.");
  const block = el(
    "div",
    { class: "error-box", role: "alert", "data-kind": kind },
    el("p", { class: "error-sentence", text: sentence }),
  );
  if (kind === "unauthorized") {
    block.append(
      el("button", {
        type: "button",
        class: "primary",
        text: "Configurar clave",
        onclick: () => openKeys(error.provider || ""),
      }),
    );
  }
  const details = (text || (error && error.message) || "").trim();
  if (details) {
    block.append(
      el(
        "details",
        { class: "error-details" },
        el("summary", { text: "Detalles" }),
        el("pre", { tabindex: "0", "aria-label": "Detalles del error" }, el("code", { text: details })),
      ),
    );
  }
  return block;
}
