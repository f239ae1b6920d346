// Highlights code blocks away from the page's main thread: the highlighter
// is large and slow to start, and long blocks take a while.
"use strict";
importScripts("/assets/vendor/highlight.min.js");

const kMaxAutoDetect = 20000; // characters; longer blocks without a language stay plain

self.onmessage = (event) => {
  const { id, code, lang } = event.data;
  let html = null;
  try {
    if (lang && self.hljs.getLanguage(lang)) {
      html = self.hljs.highlight(lang, code, true).value;
    } else if (code.length <= kMaxAutoDetect) {
      html = self.hljs.highlightAuto(code).value;
    }
  } catch (e) {
    html = null;
  }
  self.postMessage({ id, html });
};
