// A launcher page's script written against docs/ombrelune.d.ts, for the type check only
// (scripts/test-pages runs tsc --noEmit --strict over it). It calls every command and listens to
// every event the typings declare, using each answer the way the shell gives it: a typing that
// names a command the shell lacks, misses one, or gives an argument or answer the wrong type
// makes tsc fail here.
import type {
  Commands, Events, OmbreluneShell, PatchStatus, ShellEvent,
} from "../../../docs/ombrelune";

const shown: string[] = [];
function show(...parts: (string | number | boolean | null)[]): void {
  shown.push(parts.join(" "));
}

// The progress record as the shell sends it, field by field.
function showStatus(status: PatchStatus): void {
  const states: PatchStatus["state"][] = [
    "idle", "checking", "verifying", "downloading", "ready", "error", "paused",
  ];
  const done: number = status.done;
  const total: number = status.total;
  const files: number = status.files;
  const filesDone: number = status.files_done;
  const speed: number | null = status.speed;
  const error: string = status.error;
  const version: string = status.version;
  const repaired: number = status.repaired;
  show(states.indexOf(status.state), done / Math.max(total, 1), files - filesDone, speed ?? "-");
  show(error, version, repaired);
}

// One entry per command: the object must name each command of the typings exactly once.
const calls: { [K in keyof Commands]: (shell: OmbreluneShell) => Promise<void> } = {
  async app_info(shell) {
    const info = await shell.invoke("app_info");
    const version: string = info.version;
    const os: string = info.os;
    show(version, os);
  },
  async app_update_check(shell) {
    const check = await shell.invoke("app_update_check", {});
    const available: boolean = check.available;
    const version: string = check.version;
    show(available, version);
  },
  async app_update_install(shell) {
    const answer: null = await shell.invoke("app_update_install");
    show(answer);
  },
  async get_settings(shell) {
    const settings = await shell.invoke("get_settings");
    const modes: (typeof settings.mode)[] = ["windowed", "maximized", "fullscreen"];
    const size: string = settings.size;
    const zoom: number = settings.zoom;
    show(modes.indexOf(settings.mode), size, zoom);
  },
  async set_settings(shell) {
    const now = await shell.invoke("set_settings", { settings: { zoom: 1.25, mode: "maximized" } });
    await shell.invoke("set_settings", { settings: ["windowed", "1366x768", 1] });
    const zoom: number = now.zoom;
    show(zoom, now.mode, now.size);
  },
  async toggle_fullscreen(shell) {
    const fullscreen: boolean = await shell.invoke("toggle_fullscreen");
    show(!fullscreen);
  },
  async open_external(shell) {
    const answer: null = await shell.invoke("open_external", { url: "https://ombrelune.com.br/ajuda" });
    show(answer);
  },
  async open_release(shell) {
    const answer: null = await shell.invoke("open_release");
    show(answer);
  },
  async patch_start(shell) {
    await shell.invoke("patch_start");
    await shell.invoke("patch_start", { repair: null });
    const answer: null = await shell.invoke("patch_start", { repair: true });
    show(answer);
  },
  async patch_status(shell) {
    showStatus(await shell.invoke("patch_status"));
  },
  async patch_pause(shell) {
    const answer: null = await shell.invoke("patch_pause");
    show(answer);
  },
  async patch_limit(shell) {
    const answer: null = await shell.invoke("patch_limit", { mb: 10 });
    show(answer);
  },
  async patch_disk(shell) {
    const bytes: number = await shell.invoke("patch_disk");
    show(bytes);
  },
  async patch_clear(shell) {
    const answer: null = await shell.invoke("patch_clear");
    show(answer);
  },
};

let lastListener = 0;

// One entry per event, the same way.
const handlers: { [K in keyof Events]: (event: ShellEvent<Events[K]>) => void } = {
  "game-patch": (event) => {
    lastListener = event.id;
    show(event.event);
    showStatus(event.payload);
  },
};

async function listenToAll(shell: OmbreluneShell): Promise<() => Promise<void>> {
  const stops: (() => Promise<void>)[] = [];
  for (const name of Object.keys(handlers) as (keyof Events)[]) {
    stops.push(await shell.event.listen(name, handlers[name]));
  }
  // Any other name hears JSON.
  const news = (event: ShellEvent) => show(event.event, JSON.stringify(event.payload));
  stops.push(await shell.event.listen("launcher/news", news));
  return async () => {
    for (const stop of stops) await stop();
    if (lastListener) await shell.event.unlisten("game-patch", lastListener);
  };
}

async function start(): Promise<void> {
  const shell = window.__OMBRELUNE__;
  if (!shell) {
    show("outside the shell");
    return;
  }
  const version: string = await shell.app.version();
  show(new URL(shell.site).host, version);
  const stop = await listenToAll(shell);
  for (const name of Object.keys(calls) as (keyof Commands)[]) {
    try {
      await calls[name](shell);
    } catch (error) {
      // A refusal is one text.
      show(name, (error as string).length);
    }
  }
  // A name the typings do not know goes through as JSON.
  const other = await shell.invoke("plugin:app|version", {});
  show(typeof other === "string" ? other : null);

  await shell.window.minimize();
  await shell.window.startDragging();
  await shell.window.toggleMaximize();
  const fullscreen: boolean = await shell.window.isFullscreen();
  const maximized: boolean = await shell.window.isMaximized();
  show(fullscreen, maximized);
  await stop();
  const closed: null = await shell.window.close();
  show(closed);
}

void start();
