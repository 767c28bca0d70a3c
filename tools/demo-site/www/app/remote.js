// What the demo site's pages share: reporting to the site (GET /report?kind=...&value=...,
// whose access log is how the end-to-end test follows the pages), and running the commands the
// test publishes in /e2e/command.json through the program's interface. Without a test driving
// the page, /e2e/command.json does not exist and nothing runs.
(function () {
  'use strict';
  const shell = window.__OMBRELUNE__;

  function report(kind, value) {
    const query = new URLSearchParams({ kind, value: JSON.stringify(value) });
    return fetch('/report?' + query.toString(), { cache: 'no-store' }).catch(() => {});
  }

  async function runCommand(command) {
    if (command.cmd === 'eval-open') return String(window.open(command.args.url));
    if (command.cmd === 'eval-navigate') {
      // A moment later, so that the answer reaches the site before the page goes.
      setTimeout(() => { location.href = command.args.url; }, 200);
      return 'asked';
    }
    // Driving a page as a player would: a click, a choice in a list, and what an element shows.
    if (command.cmd === 'eval-click') {
      document.querySelector(command.args.selector).click();
      return 'clicked';
    }
    if (command.cmd === 'eval-choose') {
      const element = document.querySelector(command.args.selector);
      element.value = command.args.value;
      element.dispatchEvent(new Event('change', { bubbles: true }));
      return element.value;
    }
    if (command.cmd === 'eval-text') return document.querySelector(command.args.selector).textContent;
    if (!shell) throw new Error('sem a interface do programa');
    if (command.cmd === 'eval-keep-calling') {
      // Calls without pause for a while, so that some call is on its way whenever the window
      // starts to leave this page; any call that succeeds is reported at once, by a beacon,
      // which goes out even while the page is being taken down.
      const until = Date.now() + command.args.ms;
      let calls = 0;
      await new Promise((resolve) => {
        const timer = setInterval(() => {
          if (Date.now() > until) {
            clearInterval(timer);
            resolve();
            return;
          }
          calls += 1;
          shell.invoke(command.args.cmd, {}).then((value) => {
            const query = new URLSearchParams({
              kind: 'kept-calling-ok', value: JSON.stringify(value) });
            navigator.sendBeacon('/report?' + query.toString());
          }, () => {});
        }, 2);
      });
      return calls;
    }
    return shell.invoke(command.cmd, command.args || {});
  }

  // Commands already run, kept across pages of this tab so that a new page does not run the
  // last one again.
  let lastCommand = Number(sessionStorage.getItem('demo-last-command') || 0);
  const listeners = [];

  async function poll() {
    try {
      const response = await fetch('/e2e/command.json', { cache: 'no-store' });
      if (response.ok) {
        const command = await response.json();
        if (command.seq > lastCommand) {
          lastCommand = command.seq;
          sessionStorage.setItem('demo-last-command', String(lastCommand));
          let result;
          try {
            result = { ok: await runCommand(command) };
          } catch (error) {
            result = { err: String(error) };
          }
          for (const listener of listeners) listener(command, result);
          await report('answer-' + command.seq, result);
        }
      }
    } catch (error) {
      // No test is driving this page.
    }
    setTimeout(poll, 300);
  }

  window.demoRemote = Object.freeze({
    report,
    start: poll,
    onCommand: (listener) => listeners.push(listener),
  });
})();
