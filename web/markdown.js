// Markdown of the model's replies as sanitised HTML, and code blocks with a
// language label, a copy button and highlighting in a worker.
import { el } from "./dom.js";

const ready = () => typeof window.marked !== "undefined" && typeof window.DOMPurify !== "undefined";

function escapeHtml(text) {
  return text.replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);
}

// Links open in a new tab, without the page as their opener; HTML that a
// model writes into its Markdown is shown as text, like in a terminal, never
// as markup (the sanitiser is a second line).
export function setUpMarkdown() {
  if (!ready()) return;
  window.DOMPurify.addHook("afterSanitizeAttributes", (node) => {
    if (node.tagName === "A" && node.hasAttribute("href")) {
      node.setAttribute("target", "_blank");
      node.setAttribute("rel", "noopener noreferrer");
    }
  });
  window.marked.use({
    renderer: {
      html(html) {
        return escapeHtml(typeof html === "string" ? html : html.text || "");
      },
    },
  });
}

const purifyConfig = {
  USE_PROFILE: { html: true },
  FORBID_TAGS: ["style", "form", "input", "button", "textarea", "select", "option", "iframe", "svg", "math"],
  FORBID_ATTR: ["style", "id", "name"],
};

// Sanitised HTML for Markdown text in a holder element; plain text when the
// libraries are missing.
export function markdownToFragment(text) {
  const holder = document.createElement("div");
  if (!ready()) {
    holder.className = "plain";
    holder.textContent = text;
    return holder;
  }
  const html = window.marked.parse(text, { gfm: true, breaks: false, headerIds: false, mangle: false });
  holder.innerHTML = window.DOMPurify.sanitize(html, purifyConfig);
  return holder;
}

function copyText(text) {
  if (navigator.clipboard && window.isSecureContext) return navigator.clipboard.writeText(text);
  const area = el("textarea", { class: "visually-hidden" });
  area.value = text;
  document.body.append(area);
  area.select();
  document.execCommand("copy");
  area.remove();
  return Promise.resolve();
}

// Highlights code in a worker, which loads the highlighter (large) only when
// the first code block shows up.
export class Highlighter {
  constructor() {
    this.worker = null;
    this.failed = false;
    this.pending = new Map(); // request id → the <code> element
    this.nextId = 1;
  }

  start() {
    if (this.worker || this.failed) return this.worker;
    this.worker = new Worker("/assets/highlight-worker.js");
    this.worker.onmessage = (e) => {
      const code = this.pending.get(e.data.id);
      this.pending.delete(e.data.id);
      if (!code || !e.data.html || !code.isConnected) return;
      // The highlighter escapes the code and adds spans; sanitised all the
      // same, keeping only spans with classes.
      code.innerHTML = window.DOMPurify.sanitize(e.data.html, { ALLOWED_TAGS: ["span"], ALLOWED_ATTR: ["class"] });
      code.classList.add("hljs");
    };
    this.worker.onerror = (e) => {
      // Code stays plain: readable, only without colours.
      this.failed = true;
      this.worker = null;
      console.warn("zumi: the highlighter did not start:", e.message);
    };
    return this.worker;
  }

  highlight(code, lang) {
    const worker = this.start();
    if (!worker || !ready()) return;
    const id = this.nextId++;
    this.pending.set(id, code);
    worker.postMessage({ id, code: code.textContent, lang });
  }
}

// Wraps every code block under `root` with its language label and a copy
// button, and hands it to the highlighter.
export function decorateCodeBlocks(root, highlighter) {
  for (const pre of root.querySelectorAll("pre")) {
    const code = pre.querySelector("code");
    if (!code || pre.parentElement.classList.contains("code-block")) continue;
    const langClass = [...code.classList].find((c) => c.startsWith("language-"));
    const lang = langClass ? langClass.slice("language-".length) : "";
    const copy = el("button", {
      type: "button",
      class: "ghost copy-button",
      "aria-label": "Copiar el código",
      text: "Copiar",
    });
    copy.addEventListener("click", () => {
      copyText(code.textContent).then(
        () => {
          copy.textContent = "Copiado";
          setTimeout(() => (copy.textContent = "Copiar"), 1500);
        },
        () => (copy.textContent = "No se pudo copiar"),
      );
    });
    // A scrollable block is reachable by keyboard.
    pre.setAttribute("tabindex", "0");
    pre.setAttribute("aria-label", lang ? `Código ${lang}` : "Código");
    const head = el("div", { class: "code-head" }, el("span", { class: "code-lang", text: lang || "código" }), copy);
    const wrap = el("div", { class: "code-block" }, head);
    pre.replaceWith(wrap);
    wrap.append(pre);
    highlighter.highlight(code, lang);
  }
}

// Markdown rendered into `target`, with its code blocks decorated.
export function fillMarkdown(target, text, highlighter) {
  target.classList.remove("pending-md");
  target.classList.add("md");
  target.replaceChildren(...markdownToFragment(text).childNodes);
  decorateCodeBlocks(target, highlighter);
}

// Markdown rendered when its element comes near the view, so that a long
// session opens fast.
export class LazyMarkdown {
  constructor(root, highlighter) {
    this.texts = new WeakMap(); // element → its Markdown text
    this.observer = new IntersectionObserver(
      (entries) => {
        for (const e of entries) {
          if (!e.isIntersecting) continue;
          this.observer.unobserve(e.target);
          fillMarkdown(e.target, this.texts.get(e.target), highlighter);
        }
      },
      { root, rootMargin: "800px 0px" },
    );
  }

  add(target, text) {
    target.classList.add("md", "pending-md");
    target.textContent = text;
    this.texts.set(target, text);
    this.observer.observe(target);
  }
}
