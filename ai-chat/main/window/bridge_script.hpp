#pragma once
// The script the window injects before the page runs: the page's bridge
// object over the "chat" message handler, and the receiving end of events.
#include <string_view>

namespace tavrin::chat {

inline constexpr std::string_view bridge_script = R"js((() => {
  const handler = window.webkit.messageHandlers.chat;
  const listeners = new Map();
  const refused = (failure) => {
    let value = typeof failure === 'string' ? failure : failure && failure.message;
    try { value = JSON.parse(value); } catch (_) { /* the shell's own text */ }
    throw value;
  };
  window.tavrinShell = Object.freeze({
    invoke(command, args) {
      if (command !== 'chat_command') return Promise.reject('unknown command');
      // A reply is the result's JSON text.
      return handler.postMessage(JSON.stringify(args && args.request)).then((text) => JSON.parse(text), refused);
    },
    listen(event, callback) {
      const set = listeners.get(event) || new Set();
      listeners.set(event, set);
      set.add(callback);
      return () => set.delete(callback);
    },
  });
  Object.defineProperty(window, '__tavrinEmit', {
    value: (event, payload) => { for (const callback of listeners.get(event) || []) callback(payload); },
  });
})();)js";

}  // namespace tavrin::chat
