// Runs in the bridge world of the top frame: relays messages to the shell and answers back. Each
// message carries the address of the document that sent it, as this world reads it: page
// scripts cannot change what the bridge world sees, and the shell holds the address against the
// page the window shows.
(function () {
  'use strict';
  if (window.top !== window) return;
  const handler = window.webkit.messageHandlers.ombrelune;
  document.addEventListener('ombrelune:post', (event) => {
    if (typeof event.detail !== 'string') return;
    const message = { page: document.URL, text: event.detail };
    Promise.resolve(handler.postMessage(message)).then((answer) => {
      if (typeof answer === 'string')
        document.dispatchEvent(new CustomEvent('ombrelune:answer', { detail: answer }));
    }, () => {});
  });
})();
