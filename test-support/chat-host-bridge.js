// The window's bridge object for the chat front end in a browser, over the
// test host: chat_command as a POST, events from one EventSource. The page
// gets it before its own scripts run (playwright's addInitScript).
(() => {
  const listeners = new Map();
  const source = new EventSource('/events');
  const watched = new Set();
  const watch = (event) => {
    if (watched.has(event)) return;
    watched.add(event);
    source.addEventListener(event, (message) => {
      const payload = JSON.parse(message.data);
      for (const callback of listeners.get(event) || []) callback(payload);
    });
  };
  window.tavrinShell = Object.freeze({
    async invoke(command, args) {
      if (command !== 'chat_command') throw 'unknown command';
      const response = await fetch('/chat_command', { method: 'POST', body: JSON.stringify(args && args.request) });
      const text = await response.text();
      if (response.status === 200) return JSON.parse(text);
      throw response.status === 422 ? JSON.parse(text) : text;
    },
    listen(event, callback) {
      watch(event);
      const set = listeners.get(event) || new Set();
      listeners.set(event, set);
      set.add(callback);
      return () => set.delete(callback);
    },
  });
})();
