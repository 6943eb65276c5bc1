/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** Base address of the web service for this build. */
  readonly VITE_API_BASE?: string;
  readonly VITE_SITE_BASE?: string;
  readonly VITE_TOOL_SITE_BASE?: string;
}

/** The launcher's version, from the project line of CMakeLists.txt (set by vite.config.ts). */
declare const __LAUNCHER_VERSION__: string;
