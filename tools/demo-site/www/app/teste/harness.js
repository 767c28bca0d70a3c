// The demo site's test page: shows what the desktop program tells it as it is (raw answers,
// a log of every command the end-to-end test has it run) and drives the program's interface
// with one plain button per command. report.js tells the site what it saw.
(function () {
  'use strict';
  const shell = window.__OMBRELUNE__;
  const remote = window.demoRemote;
  const report = remote.report;
  const $ = (id) => document.getElementById(id);
  const log = $('log');

  function note(text) {
    log.textContent = (text + '\n' + log.textContent).slice(0, 4000);
  }

  // What a frame of the same site can reach: neither the interface nor the message handler.
  function frameProbe() {
    const frame = document.createElement('iframe');
    frame.hidden = true;
    frame.src = '../baixar/';
    frame.onload = () => {
      const inner = frame.contentWindow;
      const handlers = inner.webkit && inner.webkit.messageHandlers;
      report('frame', typeof inner.__OMBRELUNE__ + '/' + typeof (handlers && handlers.ombrelune));
    };
    document.body.appendChild(frame);
  }

  // A few of the game's images, as the site serves them.
  function showAssets() {
    fetch('../manifest.json', { cache: 'no-store' })
      .then((response) => response.json())
      .then((manifest) => {
        const box = $('assets');
        const images = Object.keys(manifest.files).filter((path) => path.startsWith('jogo/img/'));
        for (const path of images.slice(0, 12)) {
          const image = new Image();
          image.src = '/' + path;
          image.alt = path;
          box.appendChild(image);
        }
        note(Object.keys(manifest.files).length + ' arquivos no manifesto');
      })
      .catch((error) => note('manifesto: ' + error));
  }

  remote.onCommand((command, result) => note(command.cmd + ' → ' + JSON.stringify(result)));

  if (!shell) {
    $('bridge').textContent = 'ausente (aberto num navegador comum)';
    showAssets();
    return;
  }

  const call = (cmd, args) =>
    shell.invoke(cmd, args || {}).catch((error) => {
      note(cmd + ': ' + error);
      throw error;
    });

  // The patch's progress: a bar, the state, files and speed, from every "game-patch" event.
  function showPatch(status) {
    const share = status.total > 0 ? status.done / status.total : 0;
    $('bar').style.width = (100 * Math.min(1, share)).toFixed(1) + '%';
    const speed = (status.speed / (1024 * 1024)).toFixed(2);
    $('patch-text').textContent =
      status.state + ' · ' + status.files_done + "/" + status.files + ' arquivos · ' +
      speed + ' MiB/s' + (status.error ? ' · ' + status.error : '');
  }
  shell.event.listen('game-patch', ({ payload }) => showPatch(payload));
  call('patch_status').then(showPatch, () => {});

  $('patch').onclick = () => call('patch_start').catch(() => {});
  $('repair').onclick = () => call('patch_start', { repair: true }).catch(() => {});
  $('pause').onclick = () => call('patch_pause').catch(() => {});
  $('set-limit').onclick = () =>
    call('patch_limit', { mb: Math.max(0, Number($('limit').value) | 0) }).catch(() => {});
  $('clear').onclick = () => call('patch_clear').catch(() => {});
  $('disk').onclick = () =>
    call('patch_disk').then((bytes) => note('em disco: ' + bytes + ' bytes'), () => {});

  $('save-settings').onclick = () =>
    call('set_settings', { settings: { mode: $('mode').value, size: $('size').value,
      zoom: Number($('zoom').value) } }).catch(() => {});
  $('update-check').onclick = () =>
    call('app_update_check').then((update) => {
      $('update').textContent = update ? 'versão ' + update.version + ' disponível' : 'em dia';
      $('update-install').disabled = !update;
    }, () => {});
  $('update-install').onclick = () => call('app_update_install').catch(() => {});
  for (const button of document.querySelectorAll('.external'))
    button.onclick = () => call('open_external', { url: button.dataset.url }).catch(() => {});

  $('bridge').textContent = 'presente';
  $('site').textContent = shell.site;
  $('fullscreen').onclick = () => shell.invoke('toggle_fullscreen');
  $('minimize').onclick = () => shell.window.minimize();
  $('close').onclick = () => shell.window.close();

  Promise.all([shell.invoke('app_info'), shell.invoke('get_settings')])
    .then(([info, settings]) => {
      $('version').textContent = JSON.stringify(info);
      $('settings').textContent = JSON.stringify(settings);
      if (settings) {
        $('mode').value = settings.mode;
        $('size').value = settings.size;
        $('zoom').value = String(settings.zoom);
      }
    })
    .catch((error) => note('app_info: ' + error));

  frameProbe();
  showAssets();
})();
