#include "shell/page_api.hpp"

namespace larkspur::shell {
namespace {

// What both transports share: channels, listeners, the global object and the
// delivery hooks. `post(call)` is the transport's and answers a promise of
// the answer's JSON text, rejected with the text of the JSON value the call
// failed with. A call's channels are listed while it is first encoded; later
// encodings list nothing more.
constexpr std::string_view COMMON = R"js(
  const channels = new Map();
  const listeners = new Map();
  let nextChannel = 1;
  // The ids of the channels written into the call being encoded.
  let passed = null;

  class Channel {
    #id = nextChannel++;
    constructor() {
      this.onmessage = () => {};
      channels.set(this.#id, this);
    }
    toJSON() {
      passed?.push(this.#id);
      return { __larkspurChannel: this.#id };
    }
  }

  // Each call lists the channels it passes, so that the launcher takes as a
  // channel only what the page made as one. Rejections arrive as the text of
  // a JSON value: the command's error object, or the shell's own string.
  function invoke(command, args = {}) {
    passed = [];
    let call;
    try {
      call = { command, args, channels: passed };
      JSON.stringify(call);
    } finally {
      passed = null;
    }
    return post(call).then(
      (answer) => JSON.parse(answer),
      (error) => {
        const text = error instanceof Error ? error.message : String(error);
        let value;
        try { value = JSON.parse(text); } catch { value = text; }
        throw value;
      });
  }

  function listen(event, handler) {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(handler);
    return () => listeners.get(event).delete(handler);
  }

  function deliver(id, message) {
    const channel = channels.get(id);
    if (channel) channel.onmessage(message);
  }

  function dispatch(event, payload) {
    for (const handler of listeners.get(event) ?? []) handler({ event, payload });
  }

  Object.defineProperty(window, 'larkspur', {
    value: Object.freeze({ invoke, Channel, event: Object.freeze({ listen }) }),
  });
  Object.defineProperty(window, '__larkspurNative', {
    value: Object.freeze({ deliver, dispatch }),
  });
)js";

// WebKit answers each posted message with a promise of its reply.
constexpr std::string_view WEBKIT_REPLY = R"js(
  const handler = window.webkit.messageHandlers.larkspur;
  const post = (call) => handler.postMessage(JSON.stringify(call));
)js";

// WebView2 carries texts both ways; replies name the call they answer.
constexpr std::string_view WEB_MESSAGE = R"js(
  const webview = window.chrome.webview;
  const pending = new Map();
  let nextCall = 1;
  const post = (call) => {
    const id = nextCall++;
    const text = JSON.stringify({ id, ...call });
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      webview.postMessage(text);
    });
  };
  webview.addEventListener('message', ({ data }) => {
    if (data === null || typeof data !== 'object') return;
    if ('reply' in data) {
      const call = pending.get(data.reply);
      if (!call) return;
      pending.delete(data.reply);
      const text = JSON.stringify(data.value ?? null);
      if (data.ok) call.resolve(text); else call.reject(new Error(text));
    } else if ('channel' in data) {
      deliver(data.channel, data.message);
    } else if ('event' in data) {
      dispatch(data.event, data.payload);
    }
  });
)js";

}  // namespace

std::string page_api_script(PageTransport transport) {
    std::string script = "(() => {\n  'use strict';\n";
    script += transport == PageTransport::webkit_reply ? WEBKIT_REPLY : WEB_MESSAGE;
    script += COMMON;
    script += "})();\n";
    return script;
}

}  // namespace larkspur::shell
