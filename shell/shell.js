// Casca: the page logic shared by the entry page and the notice page. A plain script (no module
// loader), loaded last, so every element it looks for already exists.
(() => {
  "use strict";

  // The game site. The shell's injected interface names it (the desktop program always injects the
  // site it was built for; the test driver injects a loopback one); only a bare https origin is
  // taken, so nothing can point these pages at a plain-http or path-bearing address.
  const kDefaultSite = "https://ombrelune.com.br";
  const shell = window.__OMBRELUNE__;
  const site = httpsOrigin(shell?.site) ?? kDefaultSite;
  const currentWindow = shell?.window ?? null;

  function httpsOrigin(value) {
    if (typeof value !== "string") return null;
    try {
      const url = new URL(value);
      return url.protocol === "https:" && url.origin === value ? value : null;
    } catch {
      return null;
    }
  }

  // Window operations answer with promises; a refused one changes nothing on the page.
  function onClick(id, operation) {
    document.getElementById(id)?.addEventListener("click", () => {
      if (typeof currentWindow?.[operation] !== "function") return;
      Promise.resolve()
        .then(() => currentWindow[operation]())
        .catch(() => {});
    });
  }
  onClick("min", "minimize");
  onClick("close", "close");

  document.addEventListener("contextmenu", (event) => event.preventDefault());

  // The notice page: show the program's name as plain text, reduced to a safe short form.
  const proc = document.getElementById("proc");
  if (proc) {
    const given = new URLSearchParams(location.search).get("p") || "—";
    proc.textContent = given.replace(/[^\w.-]/g, "").slice(0, 48) || "—";
    return;
  }

  // The entry page: probe the site until it answers anything, then hand over to the launcher.
  const message = document.getElementById("msg");
  const spinner = document.getElementById("spin");
  const retryButton = document.getElementById("retry");
  let attempts = 0;
  let retryTimer = 0;
  let probe = null;

  async function check() {
    clearTimeout(retryTimer);
    retryTimer = 0;
    // An `online` event can arrive while a probe is still out; only the newest one counts.
    probe?.abort();
    const controller = new AbortController();
    probe = controller;
    attempts += 1;
    const attempt = attempts;

    retryButton.hidden = true;
    spinner.hidden = false;
    message.textContent = attempt === 1 ? "Conectando a Amberveil…" : "Tentando de novo…";

    const abortTimer = setTimeout(() => controller.abort(), 8000);
    try {
      await fetch(site + "/healthz?t=" + Date.now(), {
        mode: "no-cors",
        cache: "no-store",
        signal: controller.signal,
      });
      location.replace(site + "/app/");
    } catch {
      if (attempt !== attempts) return;
      spinner.hidden = true;
      retryButton.hidden = false;
      message.textContent =
        navigator.onLine === false
          ? "Sem internet. Confira a conexão: o jogo é online e salva tudo na sua conta."
          : "O servidor do jogo não respondeu. Pode ser a sua conexão ou uma manutenção rápida.";
      retryTimer = setTimeout(check, Math.min(30000, 4000 * attempt));
    } finally {
      clearTimeout(abortTimer);
      if (probe === controller) probe = null;
    }
  }

  retryButton.addEventListener("click", check);
  window.addEventListener("online", check);
  check();
})();
