// A menu of actions that pops up by the button that opened it: arrow keys
// move among its items, Escape or a click elsewhere closes it, and the focus
// goes back to the button.
import { el } from "./dom.js";

export class Menu {
  constructor(node) {
    this.node = node; // an element with role="menu", hidden
    this.opener = null;
    node.addEventListener("keydown", (e) => this.onKey(e));
    document.addEventListener("pointerdown", (e) => {
      if (!this.node.hidden && !this.node.contains(e.target) && e.target !== this.opener) this.close(false);
    });
  }

  // `items`: [{label, danger?, run}]; shown under `opener`.
  open(opener, items) {
    this.opener = opener;
    this.node.replaceChildren(
      ...items.map((item) =>
        el("button", {
          type: "button",
          role: "menuitem",
          tabindex: "-1",
          class: "menu-item" + (item.danger ? " danger" : ""),
          text: item.label,
          onclick: () => {
            this.close(true);
            item.run();
          },
        }),
      ),
    );
    this.node.hidden = false;
    opener.setAttribute("aria-expanded", "true");
    const r = opener.getBoundingClientRect();
    const width = this.node.offsetWidth;
    this.node.style.top = `${Math.min(r.bottom + 4, window.innerHeight - this.node.offsetHeight - 8)}px`;
    this.node.style.left = `${Math.max(8, Math.min(r.right - width, window.innerWidth - width - 8))}px`;
    this.items()[0].focus();
  }

  items() {
    return [...this.node.querySelectorAll("[role=menuitem]")];
  }

  // `refocus`: whether the focus goes back to the opener (not when an item
  // moves it somewhere else).
  close(refocus) {
    if (this.node.hidden) return;
    this.node.hidden = true;
    if (this.opener) {
      this.opener.setAttribute("aria-expanded", "false");
      if (refocus && this.opener.isConnected) this.opener.focus();
    }
  }

  onKey(e) {
    const items = this.items();
    const i = items.indexOf(document.activeElement);
    let next = null;
    if (e.key === "ArrowDown") next = items[(i + 1) % items.length];
    else if (e.key === "ArrowUp") next = items[(i - 1 + items.length) % items.length];
    else if (e.key === "Home") next = items[0];
    else if (e.key === "End") next = items[items.length - 1];
    else if (e.key === "Escape" || e.key === "Tab") {
      e.preventDefault();
      e.stopPropagation();
      this.close(true);
      return;
    }
    if (next) {
      e.preventDefault();
      next.focus();
    }
  }
}
