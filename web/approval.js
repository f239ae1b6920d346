// Approval cards: a run in the approval mode "ask" waits for the user before
// a call that changes something; its card shows what the call would do and
// takes the answer. The card goes when the call is answered, here or in any
// tab.
import { el } from "./dom.js";
import { ApiError, sessionPath } from "./api.js";

export const waitingKey = (r) => `${r.sessionId} ${r.callId}`;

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

// `on.answered()` after the server took the answer (or another tab gave
// one); `on.failed(error)` when it could not be sent.
export function approvalCard(req, api, on) {
  const card = el("div", {
    class: "approval-card",
    role: "group",
    "aria-label": `Permiso pedido: ${req.reason || req.tool}`,
    "data-key": waitingKey(req),
  });
  card.append(
    el(
      "div",
      { class: "approval-head" },
      el("span", { class: "approval-icon", "aria-hidden": "true", text: "🔐" }),
      el("strong", { text: req.reason || "Permiso" }),
      el("code", { class: "approval-tool", text: req.tool || "" }),
    ),
  );
  const diff = req.tool === "write" || req.tool === "edit";
  const preview = req.preview || "";
  if (preview) {
    card.append(
      el(
        "pre",
        {
          class: "approval-preview" + (diff ? " diff" : ""),
          tabindex: "0",
          "aria-label": diff ? "Cambios propuestos" : "Vista previa",
        },
        diff ? diffPreview(preview) : el("code", { text: preview }),
      ),
    );
  }
  const message = el("input", {
    type: "text",
    class: "approval-message",
    placeholder: "Mensaje para el modelo (opcional)",
    "aria-label": "Mensaje para el modelo al denegar (opcional)",
    maxlength: "2000",
  });
  const buttons = [];
  const answer = async (decision) => {
    for (const b of buttons) b.disabled = true;
    try {
      await api.post(sessionPath(req.sessionId, `permission/${encodeURIComponent(req.callId)}`), {
        decision,
        message: decision === "deny" ? message.value.trim() : "",
      });
    } catch (e) {
      // 409: another tab answered first; its event removes the card.
      if (!(e instanceof ApiError) || e.status !== 409) {
        for (const b of buttons) b.disabled = false;
        on.failed(e);
        return;
      }
    }
    on.answered();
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
  card.append(
    el(
      "div",
      { class: "approval-actions" },
      button("Permitir una vez", "once", "primary"),
      button("Permitir en esta sesión", "session", "ghost"),
      message,
      button("Denegar", "deny", "danger"),
    ),
  );
  return card;
}
