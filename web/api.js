// The server's JSON API, at the page's own origin, with the tab's access
// token.
//
// The token is kept in this tab's sessionStorage: per origin, so per server
// port, and per tab; never in a cookie, which every port of localhost would
// receive.

const kTokenKey = "zumi.token";

// A failed request: `status` is the HTTP status, or 0 when the server could
// not be reached at all.
export class ApiError extends Error {
  constructor(status, text) {
    super(text || `HTTP ${status}`);
    this.status = status;
  }
}

// The Spanish sentence for a failed request, for the page's messages.
export function describeError(e) {
  if (e instanceof ApiError) {
    if (e.status === 0) return "no se pudo contactar con el servidor";
    return `el servidor respondió ${e.status}: ${e.message}`;
  }
  return e.message;
}

// The API lives at the page's own origin. The server opens the page with
// ?backend=<its address>; it is honoured when it names this same origin (the
// page's security policy lets it talk to no other).
function originOf(location) {
  const backend = new URLSearchParams(location.search).get("backend");
  if (backend && URL.canParse(backend)) {
    const url = new URL(backend);
    if (url.origin === location.origin) return url.origin;
  }
  return location.origin;
}

export class Api {
  constructor(location, storage) {
    this.base = originOf(location);
    this.storage = storage;
    this.token = storage.getItem(kTokenKey) || "";
    this.waiters = [];
    // Called when the server refuses the token: the page asks for another.
    this.onRefused = () => {};
  }

  headers() {
    return this.token ? { Authorization: "Bearer " + this.token } : {};
  }

  // Keeps `token` for this tab and lets everything that waited for one go on.
  admit(token) {
    this.token = token;
    this.storage.setItem(kTokenKey, token);
    for (const resolve of this.waiters.splice(0)) resolve();
  }

  // The server refused the token (a new one since): it is dropped.
  refuse() {
    this.token = "";
    this.storage.removeItem(kTokenKey);
    this.onRefused();
  }

  // Resolves once the tab holds a token.
  ready() {
    if (this.token) return Promise.resolve();
    return new Promise((resolve) => this.waiters.push(resolve));
  }

  // fetch, with a network failure turned into an ApiError of status 0.
  async fetch(path, init) {
    try {
      return await fetch(this.base + path, init);
    } catch (e) {
      throw new ApiError(0, e.message);
    }
  }

  // The JSON answer of `method path`; an ApiError for any failure.
  async request(method, path, body) {
    const init = { method, headers: this.headers() };
    if (body !== undefined) {
      init.headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    const resp = await this.fetch(path, init);
    const text = await resp.text();
    if (!resp.ok) {
      if (resp.status === 401) this.refuse();
      throw new ApiError(resp.status, text.trim());
    }
    return text ? JSON.parse(text) : null;
  }

  get(path) {
    return this.request("GET", path);
  }
  post(path, body) {
    return this.request("POST", path, body);
  }
  patch(path, body) {
    return this.request("PATCH", path, body);
  }
  delete(path, body) {
    return this.request("DELETE", path, body);
  }

  // Exchanges the one-time code of the address the server opened for the
  // token; false when the code no longer works.
  async redeem(code) {
    const resp = await this.fetch("/api/auth/code", {
      method: "POST",
      cache: "no-store",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ code }),
    });
    if (!resp.ok) return false;
    this.admit((await resp.json()).token);
    return true;
  }

  // Whether `token` opens this server: the HTTP status of a cheap request.
  async tryToken(token) {
    const resp = await this.fetch("/api/session?limit=1", {
      cache: "no-store",
      headers: { Authorization: "Bearer " + token },
    });
    return resp.status;
  }
}

export const sessionPath = (id, action) => `/api/session/${encodeURIComponent(id)}` + (action ? `/${action}` : "");
