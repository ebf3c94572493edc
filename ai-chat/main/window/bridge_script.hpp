#pragma once
// The script the window injects before the page runs: the page's bridge
// object over the "chat" message handler, and the receiving ends of replies
// and events. The shell makes no script values of its own: a reply comes back
// as a script the page runs, as events do, so nothing of one script context
// is ever handed to another.
#include <string_view>

namespace tavrin::chat {

inline constexpr std::string_view bridge_script = R"js((() => {
  const handler = window.webkit.messageHandlers.chat;
  const listeners = new Map();
  const pending = new Map();
  let last = 0;
  window.tavrinShell = Object.freeze({
    invoke(command, args) {
      if (command !== 'chat_command') return Promise.reject('unknown command');
      const id = ++last;
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        handler.postMessage(JSON.stringify({ id, request: args && args.request }));
      });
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
  // A reply is the result's JSON text; a refusal is a ChatError's JSON text, or the shell's own text.
  Object.defineProperty(window, '__tavrinReply', {
    value: (id, ok, text) => {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      let value = text;
      try { value = JSON.parse(text); } catch (_) { /* the shell's own text */ }
      (ok ? call.resolve : call.reject)(value);
    },
  });
})();)js";

}  // namespace tavrin::chat
