// The demo launcher: shows what the desktop program tells it, and reports what it saw to the
// site (GET /report?...), whose access log is how the end-to-end test follows it. When the test
// publishes a command in /e2e/command.json, the page runs it through the program's interface and
// reports the answer.
(function () {
  'use strict';
  const shell = window.__OMBRELUNE__;
  const log = document.getElementById('log');

  function note(text) {
    log.textContent = (text + '\n' + log.textContent).slice(0, 4000);
  }

  function report(kind, value) {
    const query = new URLSearchParams({ kind, value: JSON.stringify(value) });
    return fetch('/report?' + query.toString(), { cache: 'no-store' }).catch(() => {});
  }

  // What a frame of the same site can reach: neither the interface nor the message handler.
  function frameProbe() {
    const frame = document.createElement('iframe');
    frame.hidden = true;
    frame.src = 'baixar/';
    frame.onload = () => {
      const inner = frame.contentWindow;
      const handlers = inner.webkit && inner.webkit.messageHandlers;
      report('frame', typeof inner.__OMBRELUNE__ + '/' + typeof (handlers && handlers.ombrelune));
    };
    document.body.appendChild(frame);
  }

  function showAssets() {
    fetch('manifest.json', { cache: 'no-store' })
      .then((response) => response.json())
      .then((manifest) => {
        const box = document.getElementById('assets');
        for (const path of Object.keys(manifest.files).sort()) {
          if (!path.endsWith('.svg')) continue;
          const image = new Image();
          image.src = path;
          image.alt = path;
          box.appendChild(image);
        }
      })
      .catch((error) => note('manifesto: ' + error));
  }

  let lastCommand = 0;
  async function poll() {
    try {
      const response = await fetch('/e2e/command.json', { cache: 'no-store' });
      if (response.ok) {
        const command = await response.json();
        if (command.seq > lastCommand) {
          lastCommand = command.seq;
          let result;
          try {
            result = { ok: await runCommand(command) };
          } catch (error) {
            result = { err: String(error) };
          }
          note(command.cmd + ' → ' + JSON.stringify(result));
          await report('answer-' + command.seq, result);
        }
      }
    } catch (error) {
      // No test is driving this page.
    }
    setTimeout(poll, 300);
  }

  async function runCommand(command) {
    if (command.cmd === 'eval-open') return String(window.open(command.args.url));
    if (command.cmd === 'eval-navigate') {
      location.href = command.args.url;
      return 'asked';
    }
    return shell.invoke(command.cmd, command.args || {});
  }

  if (!shell) {
    document.getElementById('bridge').textContent = 'ausente (aberto num navegador comum)';
    report('loaded', { bridge: false });
    showAssets();
    return;
  }

  document.getElementById('bridge').textContent = 'presente';
  document.getElementById('site').textContent = shell.site;
  document.getElementById('fullscreen').onclick = () => shell.invoke('toggle_fullscreen');
  document.getElementById('minimize').onclick = () => shell.window.minimize();
  document.getElementById('close').onclick = () => shell.window.close();

  Promise.all([shell.invoke('app_info'), shell.invoke('get_settings')])
    .then(([info, settings]) => {
      document.getElementById('version').textContent = JSON.stringify(info);
      document.getElementById('settings').textContent = JSON.stringify(settings);
      return report('loaded', { bridge: true, site: shell.site, info, settings });
    })
    .catch((error) => report('loaded', { bridge: true, error: String(error) }));

  frameProbe();
  showAssets();
  poll();
})();
