// The Ombrelune desktop shell's page interface: `window.__OMBRELUNE__`, present in the top frame of
// pages shown in the shell's window (see page-api.md). Absent in a normal browser tab.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

/** Every failure is one text: a command's message, an OS text or the bridge's refusal. */
export type ShellError = string;

export interface AppInfo {
  version: string; // "1.1.2"
  os: string; // "windows x86_64"
}

export interface Settings {
  mode: "windowed" | "maximized" | "fullscreen";
  size: string; // "1366x768"
  zoom: number; // 0.8 to 1.5
}

export interface PatchStatus {
  state: "idle" | "checking" | "verifying" | "downloading" | "ready" | "error" | "paused";
  done: number;
  total: number;
  files: number;
  files_done: number;
  speed: number | null;
  error: string;
  version: string;
  repaired: number;
}

export interface UpdateCheck {
  available: boolean;
  version: string;
}

/** The shell's commands: arguments and results. */
export interface Commands {
  app_info: { args: {}; result: AppInfo };
  app_update_check: { args: {}; result: UpdateCheck };
  app_update_install: { args: {}; result: null };
  get_settings: { args: {}; result: Settings };
  set_settings: { args: { settings: Partial<Settings> | [string?, string?, number?] }; result: Settings };
  toggle_fullscreen: { args: {}; result: boolean };
  open_external: { args: { url: string }; result: null };
  open_release: { args: {}; result: null };
  patch_start: { args: { repair?: boolean | null }; result: null };
  patch_status: { args: {}; result: PatchStatus };
  patch_pause: { args: {}; result: null };
  patch_limit: { args: { mb: number }; result: null };
  patch_disk: { args: {}; result: number };
  patch_clear: { args: {}; result: null };
}

export interface ShellEvent<T = Json> {
  event: string;
  id: number;
  payload: T;
}

export interface Events {
  "game-patch": PatchStatus;
}

export interface OmbreluneShell {
  /** The game site's origin the shell was built for, e.g. "https://ombrelune.com.br". */
  readonly site: string;

  /** Calls a command; rejects with a ShellError text. */
  invoke<K extends keyof Commands>(command: K, args?: Commands[K]["args"]): Promise<Commands[K]["result"]>;
  invoke(command: string, args?: { [key: string]: Json }): Promise<Json>;

  readonly event: {
    /** Subscribes; resolves with a function that ends the subscription. */
    listen<K extends keyof Events>(name: K, handler: (event: ShellEvent<Events[K]>) => void): Promise<() => Promise<void>>;
    listen(name: string, handler: (event: ShellEvent) => void): Promise<() => Promise<void>>;
    unlisten(name: string, id: number): Promise<void>;
  };

  readonly window: {
    minimize(): Promise<null>;
    close(): Promise<null>;
    startDragging(): Promise<null>;
    toggleMaximize(): Promise<null>;
    isFullscreen(): Promise<boolean>;
    isMaximized(): Promise<boolean>;
  };

  readonly app: {
    version(): Promise<string>;
  };
}

declare global {
  interface Window {
    readonly __OMBRELUNE__?: OmbreluneShell;
  }
}
