// The demo site's launcher page against a stand-in of the program's interface: the main button
// in every state, the progress from "game-patch" events, every failure a patch run reports,
// pause and repair, the limit, clearing, the window settings, the program's update, the links,
// the keyboard, and screenshots of each state.

import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { repoRoot, until } from "./harness.mjs";
import { LauncherBench, kOfferedVersion, patchStatus } from "./launcher_bench.mjs";

const MiB = 1048576;

let bench;
before(async () => (bench = await LauncherBench.start()));
after(async () => bench?.stop());

async function withLauncher(options, body) {
  const { context, launcher } = await bench.open(options);
  try {
    await body(launcher);
    assert.deepEqual(launcher.errors, []);
  } finally {
    await context.close();
  }
}

const kDownloading = patchStatus({
  state: "downloading", done: 3 * MiB, total: 12 * MiB, files: 40, files_done: 10, speed: 1.5 * MiB, version: kOfferedVersion,
});

describe("the main button", () => {
  test("its label and what it does follow the state of the files", async () => {
    const cases = [
      { name: "nothing installed", status: patchStatus(), disk: 0, main: "Instalar", does: ["patch_start", {}] },
      { name: "a copy from an earlier session", status: patchStatus(), disk: 5 * MiB, main: "Atualizar", does: ["patch_start", {}] },
      { name: "checking", status: patchStatus({ state: "checking" }), disk: 0, main: "Verificando… (disabled)" },
      { name: "downloading", status: kDownloading, disk: 0, main: "Baixando… (disabled)" },
      { name: "paused", status: { ...kDownloading, state: "paused" }, disk: 3 * MiB, main: "Continuar", does: ["patch_start", {}] },
      { name: "failed with nothing installed", status: patchStatus({ state: "error", error: "manifesto inválido" }), disk: 0, main: "Instalar", does: ["patch_start", {}] },
      { name: "failed over an installed copy", status: patchStatus({ state: "error", error: "manifesto inválido" }), disk: MiB, main: "Atualizar", does: ["patch_start", {}] },
      { name: "ready", status: patchStatus({ state: "ready", version: kOfferedVersion }), disk: 12 * MiB, main: "Jogar", goes: "/jogo/" },
    ];
    for (const c of cases) {
      await withLauncher({ answers: { patch_status: { ok: c.status }, patch_disk: { ok: c.disk } } }, async (launcher) => {
        await until(launcher.page, (main) => document.getElementById("main").textContent === main.split(" (")[0], c.main, c.name);
        assert.equal((await launcher.view()).main, c.main, c.name);
        if (c.does) {
          await launcher.page.getByRole("button", { name: c.main }).click();
          await launcher.untilCalled(c.does[0]);
          assert.deepEqual(await launcher.calls("patch_start"), [c.does], c.name);
          assert.equal((await launcher.view()).main, "Verificando… (disabled)", `${c.name}: while the run starts`);
        }
        if (c.goes) {
          await Promise.all([launcher.page.waitForURL(`${bench.origin}${c.goes}`), launcher.page.getByRole("button", { name: "Jogar" }).click()]);
        }
      });
    }
  });

  test("after the files are cleared a ready status means Instalar again, until a new run", async () => {
    await withLauncher({ answers: { patch_status: { ok: patchStatus({ state: "ready" }) }, patch_disk: { ok: 12 * MiB } } }, async (launcher) => {
      const { page } = launcher;
      await page.getByRole("button", { name: "Apagar arquivos" }).click();
      await launcher.answer("patch_disk", { ok: 0 });
      await page.getByRole("dialog").getByRole("button", { name: "Apagar" }).click();
      await launcher.untilCalled("patch_clear");
      await until(page, () => document.getElementById("main").textContent === "Instalar");
      assert.deepEqual(await launcher.view(), {
        main: "Instalar", status: "O jogo ainda não está instalado neste computador.", detail: "", failure: "", percent: "0", pause: false,
      });
      await launcher.emit(patchStatus({ state: "checking" }));
      await launcher.emit(patchStatus({ state: "ready", version: kOfferedVersion }));
      assert.equal((await launcher.view()).main, "Jogar");
    });
  });
});

describe("progress", () => {
  test("the game-patch events give the state, files, bytes, speed and time left", async () => {
    const cases = [
      { name: "checking", status: patchStatus({ state: "checking" }),
        view: { status: "Procurando atualizações…", detail: "", percent: "0", pause: true } },
      { name: "repair pass", status: patchStatus({ state: "verifying", done: 120, total: 300 }),
        view: { status: "Verificando os arquivos instalados…", detail: "120 de 300 arquivos verificados", percent: "40", pause: true } },
      { name: "downloading", status: kDownloading,
        view: { status: `Baixando a versão ${kOfferedVersion}…`, detail: "10 de 40 arquivos · 3,0 MB de 12,0 MB · 1,5 MB/s · faltam 6 s", percent: "25", pause: true } },
      { name: "first moment of the downloads", status: { ...kDownloading, done: 0, files_done: 0, speed: 0 },
        view: { status: `Baixando a versão ${kOfferedVersion}…`, detail: "0 de 40 arquivos · 0 B de 12,0 MB · calculando o tempo…", percent: "0", pause: true } },
      { name: "a speed the shell could not give", status: { ...kDownloading, speed: null },
        view: { status: `Baixando a versão ${kOfferedVersion}…`, detail: "10 de 40 arquivos · 3,0 MB de 12,0 MB · calculando o tempo…", percent: "25", pause: true } },
      { name: "hours left, gigabytes", status: { ...kDownloading, done: 1024 * MiB, total: 3 * 1024 * MiB, files: 1, files_done: 0, speed: 256 * 1024 },
        view: { status: `Baixando a versão ${kOfferedVersion}…`, detail: "0 de 1 arquivo · 1,0 GB de 3,0 GB · 256,0 KB/s · faltam 2 h 17 min", percent: "33", pause: true } },
      { name: "nothing to download", status: patchStatus({ state: "verifying", version: kOfferedVersion }),
        view: { status: "Conferindo a instalação…", detail: "", percent: "0", pause: true } },
      { name: "paused", status: { ...kDownloading, state: "paused" },
        view: { status: "Download pausado. O que já foi baixado fica guardado.", detail: "10 de 40 arquivos · 3,0 MB de 12,0 MB", percent: "25", pause: false } },
      { name: "ready", status: patchStatus({ state: "ready", done: 12, total: 12, version: kOfferedVersion }),
        view: { status: "Pronto para jogar.", detail: "", percent: "100", pause: false } },
      { name: "ready after a repair", status: patchStatus({ state: "ready", version: kOfferedVersion, repaired: 2 }),
        view: { status: "Pronto para jogar. 2 arquivos danificados foram baixados de novo.", detail: "", percent: "100", pause: false } },
    ];
    await withLauncher({}, async (launcher) => {
      for (const c of cases) {
        await launcher.emit(c.status);
        const { main, failure, ...view } = await launcher.view();
        assert.deepEqual(view, c.view, c.name);
        assert.equal(failure, "", c.name);
      }
      // The bar is named for screen readers and says the same as the line under it.
      await launcher.emit(kDownloading);
      const bar = launcher.page.getByRole("progressbar", { name: "Progresso dos arquivos do jogo" });
      assert.equal(await bar.getAttribute("aria-valuetext"), "10 de 40 arquivos · 3,0 MB de 12,0 MB · 1,5 MB/s · faltam 6 s");
      assert.equal(await launcher.text("game-version"), kOfferedVersion);
    });
  });
});

describe("failures", () => {
  test("every message a patch run ends with reads clearly, on either system", async () => {
    const cases = [
      ["linux", "sem conexão com o servidor do jogo", "Sem conexão com o servidor do jogo. Confira a sua internet e tente de novo."],
      ["linux", "falha de rede (sem resposta)", "A conexão com o servidor do jogo caiu no meio do download. Tente de novo: o que já foi baixado fica guardado."],
      ["linux", "falha de rede (404)", "O servidor do jogo não entregou um arquivo (erro 404). Tente de novo em alguns minutos."],
      ["linux", "falha de rede (503)", "O servidor do jogo não entregou um arquivo (erro 503). Tente de novo em alguns minutos."],
      ["linux", "manifesto inválido", "A lista de arquivos do jogo chegou incompleta ou danificada. Tente de novo em alguns minutos."],
      ["linux", "jogo/img/peca-7.png: arquivo diferente do esperado", "O arquivo jogo/img/peca-7.png chegou diferente do esperado. Tente de novo em alguns minutos."],
      ["linux", "armazenamento do jogo indisponível", "A pasta dos arquivos do jogo não pôde ser aberta. Feche o programa e abra de novo."],
      ["linux", "No space left on device (os error 28)", "Falta espaço em disco para os arquivos do jogo. Libere espaço e tente de novo."],
      ["windows", "Espaço insuficiente no disco. (os error 112)", "Falta espaço em disco para os arquivos do jogo. Libere espaço e tente de novo."],
      ["linux", "Permission denied (os error 13)", "O programa não tem permissão para gravar os arquivos do jogo nesta pasta."],
      ["linux", "Read-only file system (os error 30)", "O programa não tem permissão para gravar os arquivos do jogo nesta pasta."],
      ["windows", "Acesso negado. (os error 5)", "O programa não tem permissão para gravar os arquivos do jogo nesta pasta."],
      // The same number means something else on the other system.
      ["windows", "The printer is out of paper. (os error 28)", "Não foi possível gravar os arquivos do jogo (The printer is out of paper. (os error 28)). Tente de novo."],
      ["linux", "Input/output error (os error 5)", "Não foi possível gravar os arquivos do jogo (Input/output error (os error 5)). Tente de novo."],
      ["linux", "falha inesperada", "Não foi possível atualizar o jogo (falha inesperada). Tente de novo."],
    ];
    for (const os of ["linux", "windows"]) {
      await withLauncher({ answers: { app_info: { ok: { version: "1.1.2", os: `${os} x86_64` } } } }, async (launcher) => {
        await until(launcher.page, () => document.getElementById("app-version").textContent === "1.1.2");
        for (const [system, message, shown] of cases.filter(([system]) => system === os)) {
          await launcher.emit(patchStatus({ state: "error", error: message }));
          const view = await launcher.view();
          assert.equal(view.failure, shown, `${system}: ${message}`);
          assert.equal(view.status, "O download parou.", message);
        }
        assert.equal(await launcher.page.getByRole("alert").count(), 1);
      });
    }
  });

  test("a refusal before any run began is shown; a pause is not a failure", async () => {
    await withLauncher({}, async (launcher) => {
      await launcher.page.getByRole("button", { name: "Instalar" }).click();
      await launcher.untilCalled("patch_start");
      await launcher.settle("patch_start", { err: "Command patch_start not allowed by ACL" });
      await until(launcher.page, () => !document.getElementById("failure").hidden);
      assert.equal((await launcher.view()).failure, "Esta página não pode cuidar dos arquivos do jogo. Abra o jogo pelo programa Ombrelune.");

      await launcher.page.getByRole("button", { name: "Instalar" }).click();
      await launcher.untilCalled("patch_start", 2);
      await launcher.emit(patchStatus({ state: "checking" }));
      assert.equal((await launcher.view()).failure, "", "a new run clears the old failure");
      await launcher.emit({ ...kDownloading, state: "paused" });
      await launcher.settle("patch_start", { err: "pausado" });
      await until(launcher.page, () => document.getElementById("main").textContent === "Continuar");
      assert.equal((await launcher.view()).failure, "");
    });
  });
});

describe("the files' controls", () => {
  test("pause and continue, and repair, each only when it applies", async () => {
    await withLauncher({ answers: { patch_disk: { ok: 4 * MiB } } }, async (launcher) => {
      const { page } = launcher;
      await page.getByRole("button", { name: "Reparar arquivos" }).click();
      await launcher.untilCalled("patch_start");
      await launcher.emit(patchStatus({ state: "verifying", done: 0, total: 300 }));
      assert.equal(await page.getByRole("button", { name: "Reparar arquivos" }).isDisabled(), true);
      assert.equal(await page.getByRole("button", { name: "Apagar arquivos" }).isDisabled(), true);
      await page.getByRole("button", { name: "Pausar" }).click();
      await launcher.untilCalled("patch_pause");
      await launcher.emit(patchStatus({ state: "paused", done: 40, total: 300 }));
      await launcher.settle("patch_start", { err: "pausado" });
      await page.getByRole("button", { name: "Continuar" }).click();
      await launcher.untilCalled("patch_start", 2);
      assert.deepEqual(await launcher.calls("patch_start", "patch_pause"), [["patch_start", { repair: true }], ["patch_pause", {}], ["patch_start", {}]]);
    });
  });

  test("the download limit is sent as whole megabytes per second", async () => {
    await withLauncher({}, async (launcher) => {
      const limit = launcher.page.getByRole("combobox", { name: "Limite de download" });
      await limit.selectOption("5");
      await until(launcher.page, () => document.getElementById("files-note").textContent !== "");
      assert.equal(await launcher.text("files-note"), "Download limitado a 5 MB/s.");
      await limit.selectOption("0");
      await until(launcher.page, () => document.getElementById("files-note").textContent === "Download sem limite.");
      await launcher.answer("patch_limit", { err: "invalid args `mb` for command `patch_limit`: invalid type" });
      await limit.selectOption("2");
      await until(launcher.page, () => document.getElementById("files-note").classList.contains("bad"));
      assert.equal(await launcher.text("files-note"), "Não foi possível mudar o limite (invalid args `mb` for command `patch_limit`: invalid type).");
      assert.deepEqual(await launcher.calls("patch_limit"), [["patch_limit", { mb: 5 }], ["patch_limit", { mb: 0 }], ["patch_limit", { mb: 2 }]]);
    });
  });

  test("clearing shows the disk use and asks first; cancelling changes nothing", async () => {
    await withLauncher({ answers: { patch_disk: { ok: 150 * MiB } } }, async (launcher) => {
      const { page } = launcher;
      await until(page, () => document.getElementById("disk").textContent === "150,0 MB");
      for (const dismiss of ["Cancelar", "Escape"]) {
        await page.getByRole("button", { name: "Apagar arquivos" }).click();
        const dialog = page.getByRole("dialog", { name: "Apagar os arquivos do jogo?" });
        assert.match(await dialog.textContent(), /Os 150,0 MB do jogo serão apagados deste computador/);
        assert.equal(await page.evaluate(() => document.activeElement.id), "clear-cancel", "the safe choice has the focus");
        if (dismiss === "Escape") await page.keyboard.press("Escape");
        else await dialog.getByRole("button", { name: "Cancelar" }).click();
        await until(page, () => !document.getElementById("confirm-clear").open);
      }
      assert.deepEqual(await launcher.calls("patch_clear"), []);

      await launcher.answer("patch_clear", { err: "Permission denied (os error 13)" });
      await page.getByRole("button", { name: "Apagar arquivos" }).click();
      await page.getByRole("dialog").getByRole("button", { name: "Apagar" }).click();
      await until(page, () => document.getElementById("files-note").textContent !== "");
      assert.equal(await launcher.text("files-note"), "Não foi possível apagar os arquivos (Permission denied (os error 13)).");
      assert.equal(await launcher.text("disk"), "150,0 MB");
    });
  });
});

describe("the window settings", () => {
  test("show the stored values and send all three on every change", async () => {
    await withLauncher({ answers: { get_settings: { ok: { mode: "maximized", size: "1024x640", zoom: 1.25 } } } }, async (launcher) => {
      const { page } = launcher;
      const combo = (name) => page.getByRole("combobox", { name });
      await until(page, () => document.getElementById("mode").value === "maximized");
      assert.deepEqual([await combo("Modo").inputValue(), await combo("Tamanho da janela").inputValue(), await combo("Zoom").inputValue()],
        ["maximized", "1024x640", "1.25"]);
      // A key left out would go back to its default.
      await launcher.answer("set_settings", { ok: { mode: "maximized", size: "1024x640", zoom: 1.5 } });
      await combo("Zoom").selectOption("1.5");
      await until(page, () => document.getElementById("window-note").textContent === "Ajustes salvos.");
      await launcher.answer("set_settings", { err: "invalid args `settings` for command `set_settings`: duplicate key `mode`" });
      await combo("Modo").selectOption("fullscreen");
      await until(page, () => document.getElementById("window-note").classList.contains("bad"));
      assert.equal(await launcher.text("window-note"), "Não foi possível salvar os ajustes (invalid args `settings` for command `set_settings`: duplicate key `mode`).");
      assert.deepEqual(await launcher.calls("set_settings"), [
        ["set_settings", { settings: { mode: "maximized", size: "1024x640", zoom: 1.5 } }],
        ["set_settings", { settings: { mode: "fullscreen", size: "1024x640", zoom: 1.5 } }],
      ]);
    });
  });
});

describe("the program's own update", () => {
  test("the check's answers and failures, and the install", async () => {
    const cases = [
      { name: "a newer release", reply: { ok: { available: true, version: "1.2.0" } }, note: "A versão 1.2.0 do programa está disponível.", install: true },
      { name: "up to date", reply: { ok: { available: false, version: "1.1.2" } }, note: "O programa está atualizado.", install: false },
      { name: "a feed that fails", reply: { err: "the release feed is not a JSON object" }, note: "Não foi possível procurar atualizações (the release feed is not a JSON object).", install: false },
    ];
    for (const c of cases) {
      await withLauncher({ answers: { app_update_check: c.reply } }, async (launcher) => {
        const { page } = launcher;
        await page.getByRole("button", { name: "Procurar atualização" }).click();
        await until(page, () => document.getElementById("update-note").textContent !== "Procurando…");
        assert.equal(await launcher.text("update-note"), c.note, c.name);
        assert.equal(await page.getByRole("button", { name: "Instalar atualização" }).isVisible(), c.install, c.name);
        if (!c.install) return;
        // Nothing newer by the time of the install: the shell answers null and stays.
        await page.getByRole("button", { name: "Instalar atualização" }).click();
        await until(page, () => document.getElementById("update-note").textContent === "O programa já está atualizado.");
        await launcher.answer("app_update_install", { err: "the installer's signature does not verify" });
        await page.getByRole("button", { name: "Procurar atualização" }).click();
        await page.getByRole("button", { name: "Instalar atualização" }).click();
        await until(page, () => document.getElementById("update-note").classList.contains("bad"));
        assert.equal(await launcher.text("update-note"), "Não foi possível instalar a atualização (the installer's signature does not verify).");
        assert.deepEqual(await launcher.calls("app_update_install"), [["app_update_install", {}], ["app_update_install", {}]]);
      });
    }
  });
});

describe("links and the title bar", () => {
  test("outside links go through the program, which may refuse them", async () => {
    await withLauncher({}, async (launcher) => {
      const { page } = launcher;
      await page.getByRole("link", { name: "Discord" }).click();
      await page.getByRole("link", { name: "Baixar o programa" }).click();
      await page.getByRole("button", { name: "Minimizar" }).click();
      await page.getByRole("button", { name: "Fechar" }).click();
      await launcher.untilCalled("close");
      assert.deepEqual(await launcher.calls("open_external", "open_release", "minimize", "close"), [
        ["open_external", { url: "https://discord.gg/ombrelune" }], ["open_release", {}], ["minimize", {}], ["close", {}],
      ]);
      assert.equal(page.url(), `${bench.origin}/app/`, "the page stays");
      for (const [message, shown] of [
        ["endereço fora da lista", "Este link não pode ser aberto pelo programa."],
        ["endereço inválido", "Não foi possível abrir o link (endereço inválido)."],
      ]) {
        await launcher.answer("open_external", { err: message });
        await page.getByRole("link", { name: "Discord" }).click();
        await until(page, (shown) => document.getElementById("link-note").textContent === shown, shown);
      }
    });
  });

  test("opened without the program, the page says where to get it", async () => {
    await withLauncher({ shell: false }, async (launcher) => {
      const { page } = launcher;
      assert.equal(await page.locator("#launcher").isVisible(), false);
      assert.equal(await page.getByText("Esta página é aberta pelo programa Ombrelune").isVisible(), true);
      assert.equal(await page.getByRole("link", { name: "Baixar o programa" }).getAttribute("href"), "baixar/");
    });
  });
});

describe("keyboard", () => {
  test("Tab reaches every control in reading order, and Enter and Space use them", async () => {
    await withLauncher({ answers: { patch_disk: { ok: MiB } } }, async (launcher) => {
      const { page } = launcher;
      await until(page, () => !document.getElementById("main").disabled);
      const order = [];
      for (let i = 0; i < 12; i += 1) {
        await page.keyboard.press("Tab");
        order.push(await page.evaluate(() => document.activeElement.id || document.activeElement.textContent));
      }
      assert.deepEqual(order, ["min", "close", "main", "limit", "repair", "clear", "mode", "size", "zoom", "update-check", "Discord", "release"]);
      await page.focus("#main");
      await page.keyboard.press("Enter");
      await launcher.untilCalled("patch_start");
      await launcher.emit(patchStatus({ state: "checking" }));
      await page.focus("#pause");
      await page.keyboard.press(" ");
      await launcher.untilCalled("patch_pause");
    });
  });
});

test("each state looks right at 1366 x 768 (screenshots)", async () => {
  const folder = process.env.OMBRELUNE_LAUNCHER_SHOTS ?? path.join(repoRoot, "build/pages-screenshots");
  await mkdir(folder, { recursive: true });
  const shots = [
    { file: "launcher-install.png", disk: 0 },
    { file: "launcher-downloading.png", disk: 3 * MiB, emit: kDownloading },
    { file: "launcher-paused.png", disk: 3 * MiB, emit: { ...kDownloading, state: "paused" } },
    { file: "launcher-repair.png", disk: 12 * MiB, emit: patchStatus({ state: "verifying", done: 120, total: 300 }) },
    { file: "launcher-error.png", disk: 3 * MiB, emit: patchStatus({ state: "error", error: "sem conexão com o servidor do jogo" }) },
    { file: "launcher-ready.png", disk: 12 * MiB, emit: patchStatus({ state: "ready", version: kOfferedVersion }),
      update: { ok: { available: true, version: "1.2.0" } } },
    { file: "launcher-clear.png", disk: 12 * MiB, emit: patchStatus({ state: "ready", version: kOfferedVersion }), clear: true },
  ];
  for (const shot of shots) {
    await withLauncher({ answers: { patch_disk: { ok: shot.disk }, app_update_check: shot.update ?? { ok: { available: false, version: "1.1.2" } } } }, async (launcher) => {
      const { page } = launcher;
      await until(page, () => document.getElementById("main").textContent !== "Carregando…");
      if (shot.emit) await launcher.emit(shot.emit);
      if (shot.update) {
        await page.getByRole("button", { name: "Procurar atualização" }).click();
        await page.getByRole("button", { name: "Instalar atualização" }).waitFor();
      }
      if (shot.clear) await page.getByRole("button", { name: "Apagar arquivos" }).click();
      // The logo has loaded and nothing overflows the window.
      assert.equal(await page.evaluate(() => document.querySelector(".logo").naturalWidth > 0), true, shot.file);
      assert.equal(await page.evaluate(() => document.documentElement.scrollHeight <= innerHeight), true, shot.file);
      await page.screenshot({ path: path.join(folder, shot.file), animations: "disabled" });
    });
  }
});
