// Small helpers for building the page's DOM and for the texts it shows.

export const $ = (id) => document.getElementById(id);

// An element with attributes ("class", "text" for its text, "on<event>" for
// listeners; null, undefined and false leave an attribute out) and children.
export function el(tag, props, ...children) {
  const node = document.createElement(tag);
  if (props) {
    for (const [k, v] of Object.entries(props)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === "class") node.className = v;
      else if (k === "text") node.textContent = v;
      else if (k.startsWith("on")) node.addEventListener(k.slice(2), v);
      else node.setAttribute(k, v === true ? "" : v);
    }
  }
  for (const c of children) {
    if (c !== null && c !== undefined && c !== false) node.append(c);
  }
  return node;
}

export const numberFormat = new Intl.NumberFormat("es");
const costFormat = new Intl.NumberFormat("es", { maximumSignificantDigits: 3 });
const relative = new Intl.RelativeTimeFormat("es", { numeric: "auto" });
const dateFormat = new Intl.DateTimeFormat("es", { dateStyle: "medium", timeStyle: "short" });
const dayFormat = new Intl.DateTimeFormat("es", { weekday: "long", day: "numeric", month: "long" });
const yearDayFormat = new Intl.DateTimeFormat("es", { dateStyle: "long" });

export function timeAgo(ms, now = Date.now()) {
  const seconds = Math.round((ms - now) / 1000);
  const abs = Math.abs(seconds);
  if (abs < 45) return "hace un momento";
  if (abs < 3600) return relative.format(Math.round(seconds / 60), "minute");
  if (abs < 86400) return relative.format(Math.round(seconds / 3600), "hour");
  if (abs < 86400 * 7) return relative.format(Math.round(seconds / 86400), "day");
  return dateFormat.format(new Date(ms));
}

const startOfDay = (ms) => {
  const d = new Date(ms);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
};

// The heading of the day group a time falls in: "Hoy", "Ayer", or the date.
export function dayLabel(ms, now = Date.now()) {
  const days = Math.round((startOfDay(now) - startOfDay(ms)) / 86400000);
  if (days <= 0) return "Hoy";
  if (days === 1) return "Ayer";
  const d = new Date(ms);
  const text = d.getFullYear() === new Date(now).getFullYear() ? dayFormat.format(d) : yearDayFormat.format(d);
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// "3 s", "1 min 5 s": how long a tool ran or has been running.
export function elapsedText(ms) {
  const s = Math.max(0, Math.round(ms / 1000));
  if (s < 60) return `${s} s`;
  const m = Math.floor(s / 60);
  return s % 60 ? `${m} min ${s % 60} s` : `${m} min`;
}

export function usageText(u) {
  if (!u || typeof u !== "object") return "";
  const parts = [];
  if (typeof u.input === "number") parts.push(`${numberFormat.format(u.input)} de entrada`);
  if (typeof u.output === "number") parts.push(`${numberFormat.format(u.output)} de salida`);
  if (u.reasoning > 0) parts.push(`${numberFormat.format(u.reasoning)} de razonamiento`);
  if (u.cacheReadInput > 0) parts.push(`${numberFormat.format(u.cacheReadInput)} en caché`);
  let text = parts.length ? parts.join(" · ") + " tokens" : "";
  if (typeof u.cost === "number") text += (text ? " · " : "") + `US$ ${costFormat.format(u.cost)}`;
  return text;
}

export function addUsage(total, u) {
  if (!u || typeof u !== "object") return total;
  const t = total || { input: 0, output: 0, reasoning: 0, cacheReadInput: 0 };
  for (const k of ["input", "output", "reasoning", "cacheReadInput"]) {
    if (typeof u[k] === "number") t[k] += u[k];
  }
  if (typeof u.cost === "number") t.cost = (t.cost || 0) + u.cost;
  return t;
}

export const plural = (n, one, many) => `${numberFormat.format(n)} ${n === 1 ? one : many}`;
