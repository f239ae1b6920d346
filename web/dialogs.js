// Modal questions: they resolve with the answer and give the focus back to
// whatever had it before.
import { $ } from "./dom.js";

function ask(dialog, first, answer) {
  const before = document.activeElement;
  return new Promise((resolve) => {
    dialog.addEventListener(
      "close",
      () => {
        resolve(answer(dialog.returnValue));
        if (before && before.isConnected && before !== document.body) before.focus();
      },
      { once: true },
    );
    dialog.returnValue = "";
    dialog.showModal();
    first.focus();
  });
}

// Whether the user confirmed `text`; `action` names the confirming button.
export function confirmDialog(text, action = "Eliminar") {
  $("confirm-text").textContent = text;
  $("confirm-ok").textContent = action;
  return ask($("confirm-dialog"), $("confirm-cancel"), (v) => v === "ok");
}

// The text the user wrote for `label` (starting from `value`), or null when
// cancelled.
export function textDialog(label, value) {
  $("text-dialog-label").textContent = label;
  const input = $("text-dialog-input");
  input.value = value;
  const answer = ask($("text-dialog"), input, (v) => (v === "ok" ? input.value.trim() : null));
  input.select();
  return answer;
}
