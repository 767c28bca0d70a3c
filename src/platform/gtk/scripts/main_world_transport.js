// Runs in the main world of the top frame before the page-side interface: gives it a transport
// that hands messages to the bridge world through DOM events, and passes answers back in.
(function () {
  'use strict';
  if (window.top !== window) return;
  const post = (text) =>
    document.dispatchEvent(new CustomEvent('ombrelune:post', { detail: String(text) }));
  Object.defineProperty(window, '__OMBRELUNE_TRANSPORT__', {
    value: Object.freeze({ post }), enumerable: false });
  document.addEventListener('ombrelune:answer', (event) => {
    const receive = window.__OMBRELUNE_RECEIVE__;
    if (typeof receive === 'function' && typeof event.detail === 'string') receive(event.detail);
  });
})();
