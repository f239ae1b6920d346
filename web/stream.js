// The server's event stream, read with fetch rather than EventSource, which
// can send no "Authorization" header and hands a burst of thousands of
// events to the page in one task; here every read is a task of its own and
// long bursts are cut into slices. After a break it resumes from the last
// event it handled.
import { ApiError } from "./api.js";

const kFramesPerSlice = 300;
const nextTask = () => new Promise((resolve) => setTimeout(resolve, 0));

// One event's frame: its id and its JSON data, or null for a comment (the
// greeting or a ping).
export function parseFrame(frame) {
  let data = "";
  let id = "";
  for (const line of frame.split("\n")) {
    if (line.startsWith("data:")) data += (data ? "\n" : "") + line.slice(line[5] === " " ? 6 : 5);
    else if (line.startsWith("id:")) id = line.slice(line[3] === " " ? 4 : 3);
  }
  if (!data) return null;
  return { id, event: JSON.parse(data) };
}

export class EventStream {
  // `on.event(type, data, id)`, `on.opened(again)` after (re)connecting,
  // `on.lost()` when the stream broke.
  constructor(api, on) {
    this.api = api;
    this.on = on;
    this.lastId = "";
    this.lost = false;
    this.retryDelay = 1000;
  }

  async read() {
    const headers = { Accept: "text/event-stream", ...this.api.headers() };
    if (this.lastId) headers["Last-Event-ID"] = this.lastId;
    const resp = await this.api.fetch("/api/event", { cache: "no-store", headers });
    if (!resp.ok || !resp.body) {
      if (resp.status === 401) this.api.refuse();
      throw new ApiError(resp.status, "event stream refused");
    }
    this.retryDelay = 1000;
    this.on.opened(this.lost);
    this.lost = false;
    const reader = resp.body.pipeThrough(new TextDecoderStream()).getReader();
    let buffer = "";
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      buffer += value;
      let start = 0;
      let handled = 0;
      for (let end; (end = buffer.indexOf("\n\n", start)) >= 0; start = end + 2) {
        this.handle(buffer.slice(start, end));
        if (++handled % kFramesPerSlice === 0) await nextTask();
      }
      buffer = buffer.slice(start);
    }
  }

  handle(frame) {
    let parsed;
    try {
      parsed = parseFrame(frame);
    } catch (e) {
      console.error("zumi: an event that is not JSON was skipped:", e.message);
      return;
    }
    if (!parsed) return;
    if (parsed.id) this.lastId = parsed.id;
    this.on.event(parsed.event.type, parsed.event.data || {}, parsed.id);
  }

  // Reads for as long as the page lives, reconnecting with a growing delay.
  async run() {
    for (;;) {
      await this.api.ready();
      try {
        await this.read();
      } catch (e) {
        // Refused for its token: tried again once the tab has another.
        if (e instanceof ApiError && e.status === 401) continue;
      }
      if (!this.lost) {
        this.lost = true;
        this.on.lost();
      }
      await new Promise((resolve) => setTimeout(resolve, this.retryDelay));
      this.retryDelay = Math.min(this.retryDelay * 2, 15000);
    }
  }
}
