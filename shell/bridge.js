// The shell's page-side interface. Every port injects this script at document start into the top
// frame of every page of the main window, with the run's call key and the game site's origin
// written in place of the two placeholders below as string literals. Pages use the global
// `window.__OMBRELUNE__`; docs/page-api.md describes it.
(function () {
  'use strict';

  if (window.top !== window || window.__OMBRELUNE__) return;

  const CALL_KEY = __OMBRELUNE_CALL_KEY__;
  const SITE = __OMBRELUNE_SITE__;
  const DRAG_REGION = 'data-ombrelune-drag-region';
  // Controls inside a drag region keep their own mouse handling.
  const NOT_DRAGGABLE =
    'button, a, input, select, textarea, label, [contenteditable], [data-ombrelune-no-drag]';

  let nextId = 1;
  const pending = new Map(); // call id -> {resolve, reject}
  const listeners = new Map(); // event name -> Map(listener id -> handler)

  // How messages reach the shell depends on the port's web view:
  // - a port may define window.__OMBRELUNE_TRANSPORT__ = {post(text)} before this script runs;
  // - WebKit script message handlers named "ombrelune" answer each message as a promise;
  // - WebView2 posts answers back as web messages.
  // Messages from the shell (answers and events) all arrive through receive().
  function post(text) {
    const transport = window.__OMBRELUNE_TRANSPORT__;
    if (transport && typeof transport.post === 'function') {
      transport.post(text);
      return;
    }
    const handlers = window.webkit && window.webkit.messageHandlers;
    if (handlers && handlers.ombrelune) {
      Promise.resolve(handlers.ombrelune.postMessage(text)).then((answer) => {
        if (typeof answer === 'string') receive(answer);
      });
      return;
    }
    if (window.chrome && window.chrome.webview) {
      window.chrome.webview.postMessage(text);
      return;
    }
    throw new Error('the shell is not reachable from this page');
  }

  function receive(text) {
    let message;
    try {
      message = typeof text === 'string' ? JSON.parse(text) : text;
    } catch (error) {
      return;
    }
    if (!message || typeof message !== 'object') return;
    if (typeof message.event === 'string') {
      deliver(message.event, message.payload);
      return;
    }
    const waiting = pending.get(message.id);
    if (!waiting) return;
    pending.delete(message.id);
    if (Object.prototype.hasOwnProperty.call(message, 'err')) waiting.reject(message.err);
    else waiting.resolve(message.ok === undefined ? null : message.ok);
  }

  function deliver(name, payload) {
    const handlers = listeners.get(name);
    if (!handlers) return;
    for (const [id, handler] of Array.from(handlers)) {
      try {
        handler({ event: name, id, payload });
      } catch (error) {
        setTimeout(() => {
          throw error;
        });
      }
    }
  }

  // Calls a shell command. Resolves with its result, rejects with its failure text.
  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      try {
        post(JSON.stringify({ id, cmd, args: args === undefined ? {} : args, key: CALL_KEY }));
      } catch (error) {
        pending.delete(id);
        reject(String(error && error.message ? error.message : error));
      }
    });
  }

  // Subscribes to an event; resolves with a function that ends the subscription.
  async function listen(name, handler) {
    if (typeof handler !== 'function') throw new TypeError('handler must be a function');
    const id = await invoke('plugin:event|listen', { event: name });
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return () => unlisten(name, id);
  }

  async function unlisten(name, id) {
    const handlers = listeners.get(name);
    if (handlers) {
      handlers.delete(id);
      if (handlers.size === 0) listeners.delete(name);
    }
    await invoke('plugin:event|unlisten', { event: name, eventId: id });
  }

  const windowApi = Object.freeze({
    minimize: () => invoke('plugin:window|minimize'),
    close: () => invoke('plugin:window|close'),
    startDragging: () => invoke('plugin:window|start_dragging'),
    toggleMaximize: () => invoke('plugin:window|toggle_maximize'),
    isFullscreen: () => invoke('plugin:window|is_fullscreen'),
    isMaximized: () => invoke('plugin:window|is_maximized'),
  });

  const api = Object.freeze({
    site: SITE,
    invoke,
    event: Object.freeze({ listen, unlisten }),
    window: windowApi,
    app: Object.freeze({ version: () => invoke('plugin:app|version') }),
  });

  Object.defineProperty(window, '__OMBRELUNE__', { value: api, enumerable: false });
  // The port's way in for answers and events: __OMBRELUNE_RECEIVE__(text).
  Object.defineProperty(window, '__OMBRELUNE_RECEIVE__', { value: receive, enumerable: false });
  if (window.chrome && window.chrome.webview) {
    window.chrome.webview.addEventListener('message', (event) => receive(event.data));
  }

  // Drag regions: a primary-button press starts moving the window, a double click toggles
  // maximised. Presses on controls inside the region are left alone.
  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || !(event.target instanceof Element)) return;
    const region = event.target.closest('[' + DRAG_REGION + ']');
    if (!region || region.getAttribute(DRAG_REGION) === 'false') return;
    const control = event.target.closest(NOT_DRAGGABLE);
    if (control && region.contains(control)) return;
    event.preventDefault();
    if (event.detail === 2) invoke('plugin:window|internal_toggle_maximize').catch(() => {});
    else invoke('plugin:window|start_dragging').catch(() => {});
  });
})();
