#pragma once

#include <string_view>

namespace larkspur::shell::gtk {

// The name of the script message handler the page API posts calls to.
inline constexpr std::string_view MESSAGE_HANDLER = "larkspur";

// Injected at document start, before the page's own scripts: the global
// `larkspur` object with `invoke`, `Channel` and `event.listen`, and the
// private hooks the shell calls to deliver channel messages and events.
inline constexpr std::string_view PAGE_API_SCRIPT = R"js((() => {
  'use strict';
  const post = window.webkit.messageHandlers.larkspur;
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
      call = JSON.stringify({ command, args, channels: passed });
    } finally {
      passed = null;
    }
    return post.postMessage(call).then(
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

  Object.defineProperty(window, 'larkspur', {
    value: Object.freeze({ invoke, Channel, event: Object.freeze({ listen }) }),
  });
  Object.defineProperty(window, '__larkspurNative', {
    value: Object.freeze({
      deliver(id, message) {
        const channel = channels.get(id);
        if (channel) channel.onmessage(message);
      },
      dispatch(event, payload) {
        for (const handler of listeners.get(event) ?? []) handler({ event, payload });
      },
    }),
  });
})();
)js";

}  // namespace larkspur::shell::gtk
