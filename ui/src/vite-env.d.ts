/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** Base address of the web service for this build. */
  readonly VITE_API_BASE?: string;
  readonly VITE_SITE_BASE?: string;
  readonly VITE_TOOL_SITE_BASE?: string;
}
