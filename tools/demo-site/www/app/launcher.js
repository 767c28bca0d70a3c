// The launcher page: installs, updates and repairs the game's files through the desktop
// program's interface (window.__OMBRELUNE__), shows their progress from its "game-patch" events,
// and offers the window settings, the program's own update and the outside links. A plain script,
// loaded last, so every element it looks for already exists.
(() => {
  "use strict";

  const shell = window.__OMBRELUNE__;
  const $ = (id) => document.getElementById(id);

  document.addEventListener("contextmenu", (event) => event.preventDefault());

  if (!shell) {
    // Opened in a browser tab: nothing here works without the program.
    $("launcher").hidden = true;
    document.querySelector("footer").hidden = true;
    $("no-shell").hidden = false;
    return;
  }

  // ---- Texts -------------------------------------------------------------------------------

  const oneDecimal = new Intl.NumberFormat("pt-BR", { minimumFractionDigits: 1, maximumFractionDigits: 1 });
  const whole = new Intl.NumberFormat("pt-BR");

  // Sizes in units of 1024 bytes, as the bandwidth limit counts them (1 MB/s = 1048576 bytes).
  function bytesText(bytes) {
    if (bytes < 1024) return `${whole.format(bytes)} B`;
    const units = ["KB", "MB", "GB", "TB"];
    let value = bytes / 1024;
    let unit = 0;
    while (value >= 1024 && unit < units.length - 1) {
      value /= 1024;
      unit += 1;
    }
    return `${oneDecimal.format(value)} ${units[unit]}`;
  }

  function durationText(seconds) {
    const s = Math.ceil(seconds);
    if (s < 60) return `${s} s`;
    const minutes = Math.ceil(s / 60);
    if (minutes < 60) return `${minutes} min`;
    return `${Math.floor(minutes / 60)} h ${minutes % 60} min`;
  }

  const plural = (count, one, many) => `${whole.format(count)} ${count === 1 ? one : many}`;

  // What the player reads for each message a patch run can end with. The operating system's
  // codes differ between Windows and Linux, so they are looked up by the system app_info names.
  const kSystemCodes = {
    windows: { diskFull: [39, 112], denied: [5, 19] },
    other: { diskFull: [28, 122], denied: [1, 13, 30] },
  };
  let systemCodes = kSystemCodes.other;

  function patchFailureText(message) {
    const text = String(message);
    let match;
    if (text === "sem conexão com o servidor do jogo")
      return "Sem conexão com o servidor do jogo. Confira a sua internet e tente de novo.";
    if (text === "falha de rede (sem resposta)")
      return "A conexão com o servidor do jogo caiu no meio do download. Tente de novo: o que já foi baixado fica guardado.";
    if ((match = /^falha de rede \((\d+)\)$/.exec(text)))
      return `O servidor do jogo não entregou um arquivo (erro ${match[1]}). Tente de novo em alguns minutos.`;
    if (text === "manifesto inválido")
      return "A lista de arquivos do jogo chegou incompleta ou danificada. Tente de novo em alguns minutos.";
    if ((match = /^(.+): arquivo diferente do esperado$/.exec(text)))
      return `O arquivo ${match[1]} chegou diferente do esperado. Tente de novo em alguns minutos.`;
    if (text === "armazenamento do jogo indisponível")
      return "A pasta dos arquivos do jogo não pôde ser aberta. Feche o programa e abra de novo.";
    if ((match = /\(os error (\d+)\)$/.exec(text))) {
      const code = Number(match[1]);
      if (systemCodes.diskFull.includes(code))
        return "Falta espaço em disco para os arquivos do jogo. Libere espaço e tente de novo.";
      if (systemCodes.denied.includes(code))
        return "O programa não tem permissão para gravar os arquivos do jogo nesta pasta.";
      return `Não foi possível gravar os arquivos do jogo (${text}). Tente de novo.`;
    }
    if (/^Command \S+ not allowed by ACL$/.test(text))
      return "Esta página não pode cuidar dos arquivos do jogo. Abra o jogo pelo programa Ombrelune.";
    return `Não foi possível atualizar o jogo (${text}). Tente de novo.`;
  }

  // ---- The game's files ----------------------------------------------------------------------

  const kRunning = new Set(["checking", "verifying", "downloading"]);
  let status = { state: "idle", done: 0, total: 0, files: 0, files_done: 0, speed: 0, error: "", version: "", repaired: 0 };
  let diskBytes = null;
  // After "Apagar arquivos" the last run's status still says "ready", but nothing is installed.
  let cleared = false;
  // Between a click on the main button or "Reparar" and the run's first event.
  let starting = false;

  const mainButton = $("main");
  const pauseButton = $("pause");

  // The main button's label and what it does, from the state of the files.
  function mainAction() {
    if (starting || kRunning.has(status.state)) {
      const label = status.state === "downloading" ? "Baixando…" : "Verificando…";
      return { label, run: null };
    }
    if (status.state === "paused") return { label: "Continuar", run: () => startPatch(false) };
    if (status.state === "ready" && !cleared) return { label: "Jogar", run: play };
    if (diskBytes === null) return { label: "Carregando…", run: null };
    return { label: diskBytes > 0 ? "Atualizar" : "Instalar", run: () => startPatch(false) };
  }

  function statusText() {
    const s = status;
    if (starting) return "Procurando atualizações…";
    switch (s.state) {
      case "checking":
        return "Procurando atualizações…";
      case "verifying":
        // Before the download list exists (no version yet) this is the repair pass.
        return s.version === "" ? "Verificando os arquivos instalados…" : "Conferindo a instalação…";
      case "downloading":
        return `Baixando a versão ${s.version}…`;
      case "paused":
        return "Download pausado. O que já foi baixado fica guardado.";
      case "error":
        return "O download parou.";
      case "ready":
        if (cleared) break;
        return s.repaired > 0
          ? `Pronto para jogar. ${plural(s.repaired, "arquivo danificado foi baixado", "arquivos danificados foram baixados")} de novo.`
          : "Pronto para jogar.";
    }
    if (diskBytes === null) return "Carregando…";
    return diskBytes > 0
      ? "Atualize para conferir se há uma versão nova do jogo."
      : "O jogo ainda não está instalado neste computador.";
  }

  // Files, bytes, speed and time left while downloading; hashes checked during the repair pass.
  function detailText() {
    const s = status;
    if (s.state === "verifying" && s.version === "" && s.total > 0)
      return `${whole.format(s.done)} de ${plural(s.total, "arquivo", "arquivos")} verificados`;
    if (s.state !== "downloading" && !(s.state === "paused" && s.total > 0 && s.files > 0)) return "";
    const parts = [
      `${whole.format(s.files_done)} de ${plural(s.files, "arquivo", "arquivos")}`,
      `${bytesText(s.done)} de ${bytesText(s.total)}`,
    ];
    if (s.state === "downloading") {
      if (typeof s.speed === "number" && s.speed > 0) {
        parts.push(`${bytesText(s.speed)}/s`);
        parts.push(`faltam ${durationText(Math.max(0, s.total - s.done) / s.speed)}`);
      } else {
        parts.push("calculando o tempo…");
      }
    }
    return parts.join(" · ");
  }

  function progressShare() {
    const s = status;
    if (s.state === "ready" && !cleared) return 1;
    if (s.total > 0 && (s.state === "downloading" || s.state === "paused" || s.state === "verifying"))
      return Math.min(1, s.done / s.total);
    return 0;
  }

  function render() {
    const action = mainAction();
    mainButton.textContent = action.label;
    mainButton.disabled = action.run === null;
    const running = starting || kRunning.has(status.state);
    pauseButton.hidden = !running;
    $("repair").disabled = running;
    $("clear").disabled = running || !(diskBytes > 0);
    $("status").textContent = statusText();
    const detail = detailText();
    $("detail").textContent = detail;
    const percent = Math.round(100 * progressShare());
    $("bar").style.width = `${percent}%`;
    const progress = $("progress");
    progress.setAttribute("aria-valuenow", String(percent));
    progress.setAttribute("aria-valuetext", detail || `${percent}%`);
    const failure = $("failure");
    const failed = status.state === "error" && !starting;
    failure.hidden = !failed;
    failure.textContent = failed ? patchFailureText(status.error) : "";
    if (status.version) $("game-version").textContent = status.version;
    $("disk").textContent = diskBytes === null ? "—" : bytesText(diskBytes);
  }

  let sawEvent = false;
  function showStatus(next) {
    if (next.state === "checking") cleared = false;
    if (next.state !== "idle") starting = false;
    status = next;
    render();
  }

  function refreshDisk() {
    return shell.invoke("patch_disk").then(
      (bytes) => {
        diskBytes = bytes;
        render();
      },
      () => {},
    );
  }

  // A run's outcome reaches the page through its events; the answer itself only says when it is
  // over (a run that ends in a failure also sends an "error" event with the same message).
  function startPatch(repair) {
    starting = true;
    render();
    const args = repair ? { repair: true } : {};
    shell.invoke("patch_start", args).then(
      () => {},
      (message) => {
        // A refusal before any run began sends no event.
        if (starting) showStatus({ ...status, state: "error", error: String(message) });
      },
    ).finally(() => {
      starting = false;
      refreshDisk();
    });
  }

  function play() {
    location.href = "/jogo/";
  }

  mainButton.addEventListener("click", () => mainAction().run?.());
  pauseButton.addEventListener("click", () => shell.invoke("patch_pause").catch(() => {}));
  $("repair").addEventListener("click", () => startPatch(true));

  $("limit").addEventListener("change", (event) => {
    const note = $("files-note");
    shell.invoke("patch_limit", { mb: Number(event.target.value) }).then(
      () => setNote(note, event.target.value === "0" ? "Download sem limite." : `Download limitado a ${event.target.value} MB/s.`),
      (message) => setNote(note, `Não foi possível mudar o limite (${message}).`, true),
    );
  });

  // Clearing: asked first, in a dialog that names how much is freed and what is kept.
  const dialog = $("confirm-clear");
  $("clear").addEventListener("click", () => {
    $("confirm-text").textContent =
      `Os ${bytesText(diskBytes ?? 0)} do jogo serão apagados deste computador e baixados de novo na próxima vez que você jogar. A sua conta e o seu progresso ficam guardados no servidor.`;
    dialog.showModal();
    $("clear-cancel").focus();
  });
  $("clear-cancel").addEventListener("click", () => dialog.close());
  $("clear-confirm").addEventListener("click", () => {
    dialog.close();
    const note = $("files-note");
    shell.invoke("patch_clear").then(
      () => {
        cleared = true;
        setNote(note, "Os arquivos do jogo foram apagados.");
        return refreshDisk();
      },
      (message) => setNote(note, `Não foi possível apagar os arquivos (${message}).`, true),
    );
  });

  shell.event.listen("game-patch", ({ payload }) => {
    sawEvent = true;
    showStatus(payload);
  });

  // ---- Window settings --------------------------------------------------------------------------

  // set_settings takes the whole record (a key left out goes back to its default), so every
  // change sends all three.
  function showSettings(settings) {
    $("mode").value = settings.mode;
    const size = $("size");
    if (![...size.options].some((option) => option.value === settings.size)) size.add(new Option(settings.size));
    size.value = settings.size;
    const zoom = $("zoom");
    if (![...zoom.options].some((option) => Number(option.value) === settings.zoom))
      zoom.add(new Option(`${Math.round(settings.zoom * 100)}%`, String(settings.zoom)));
    zoom.value = [...zoom.options].find((option) => Number(option.value) === settings.zoom).value;
  }

  function saveSettings() {
    const note = $("window-note");
    const settings = { mode: $("mode").value, size: $("size").value, zoom: Number($("zoom").value) };
    shell.invoke("set_settings", { settings }).then(
      (now) => {
        showSettings(now);
        setNote(note, "Ajustes salvos.");
      },
      (message) => setNote(note, `Não foi possível salvar os ajustes (${message}).`, true),
    );
  }
  for (const id of ["mode", "size", "zoom"]) $(id).addEventListener("change", saveSettings);

  // ---- The program's own update -----------------------------------------------------------------

  const updateNote = $("update-note");
  const installButton = $("update-install");
  $("update-check").addEventListener("click", (event) => {
    const button = event.currentTarget;
    button.disabled = true;
    setNote(updateNote, "Procurando…");
    shell.invoke("app_update_check").then(
      (update) => {
        installButton.hidden = !update.available;
        setNote(updateNote, update.available
          ? `A versão ${update.version} do programa está disponível.`
          : "O programa está atualizado.");
      },
      (message) => setNote(updateNote, `Não foi possível procurar atualizações (${message}).`, true),
    ).finally(() => (button.disabled = false));
  });
  installButton.addEventListener("click", () => {
    installButton.disabled = true;
    setNote(updateNote, "Baixando a atualização. O programa fecha sozinho para instalá-la.");
    // When the update installs, the program ends and no answer comes.
    shell.invoke("app_update_install").then(
      () => {
        installButton.hidden = true;
        setNote(updateNote, "O programa já está atualizado.");
      },
      (message) => setNote(updateNote, `Não foi possível instalar a atualização (${message}).`, true),
    ).finally(() => (installButton.disabled = false));
  });

  // ---- Outside links and the title bar ----------------------------------------------------------

  function linkFailed(message) {
    setNote($("link-note"), message === "endereço fora da lista"
      ? "Este link não pode ser aberto pelo programa."
      : `Não foi possível abrir o link (${message}).`, true);
  }
  for (const link of document.querySelectorAll("a.external")) {
    link.addEventListener("click", (event) => {
      event.preventDefault();
      shell.invoke("open_external", { url: link.href }).catch(linkFailed);
    });
  }
  $("release").addEventListener("click", (event) => {
    event.preventDefault();
    shell.invoke("open_release").catch(linkFailed);
  });
  $("min").addEventListener("click", () => shell.window.minimize().catch(() => {}));
  $("close").addEventListener("click", () => shell.window.close().catch(() => {}));

  function setNote(element, text, bad = false) {
    element.textContent = text;
    element.classList.toggle("bad", bad);
  }

  // ---- Start --------------------------------------------------------------------------------------

  shell.invoke("app_info").then((info) => {
    $("app-version").textContent = info.version;
    if (String(info.os).startsWith("windows")) systemCodes = kSystemCodes.windows;
    render();
  }, () => {});
  shell.invoke("get_settings").then(showSettings, () => {});
  // The version the site offers now, until a run names the one it installs.
  fetch("manifest.json", { cache: "no-store" })
    .then((response) => (response.ok ? response.json() : null))
    .then((manifest) => {
      if (manifest && typeof manifest.v === "string" && !status.version) $("game-version").textContent = manifest.v;
    })
    .catch(() => {});
  // An event that came first is newer than this answer.
  shell.invoke("patch_status").then((now) => sawEvent || showStatus(now), () => {});
  refreshDisk();
  render();
})();
