// Demo site only, not part of a launcher a game team would copy: tells the site (remote.js's
// reports, which the end-to-end test reads from the access log) that a launcher page loaded and
// what the interface answered, and each new state of the patch runs with how many "game-patch"
// events the page had seen by then; and runs the test's commands (remote.js).
(function () {
  'use strict';
  const shell = window.__OMBRELUNE__;
  const remote = window.demoRemote;
  const report = remote.report;
  remote.start();
  if (!shell) {
    report('loaded', { bridge: false });
    return;
  }
  let events = 0;
  let lastState = '';
  shell.event.listen('game-patch', ({ payload }) => {
    events += 1;
    if (payload.state !== lastState) {
      lastState = payload.state;
      report('patch-' + payload.state, { events, files_done: payload.files_done,
        files: payload.files });
    }
  });
  Promise.all([shell.invoke('app_info'), shell.invoke('get_settings')])
    .then(([info, settings]) => report('loaded', { bridge: true, site: shell.site, info, settings }))
    .catch((error) => report('loaded', { bridge: true, error: String(error) }));
})();
