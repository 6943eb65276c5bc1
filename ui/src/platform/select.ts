// Picks the platform for this page: the desktop shell's bridge when the page runs inside the
// shell, else the in-page simulator. The simulator is a script of its own, loaded only by pages
// that run without the shell, so the desktop's first script does not carry it.

import { createPlatform, type Platform, type PlatformOptions } from './platform';
import type { SimulatorOptions } from './sim/simulator';
import { SHELL_PROTOCOL, findShellBridge, type PlatformTransport } from './transport';

/**
 * Local storage key that turns on the simulator's test handle: a JSON object such as
 * {"manualJobs": true}. With it, the page's global `__orvaneSim` holds the handle.
 */
export const SIM_TEST_KEY = 'orvane.webplatform.test.v1';
export const SIM_HANDLE_GLOBAL = '__orvaneSim';

export interface PageContext {
  /** The page's global object (`window`). */
  global?: object;
  /** `location.protocol` of the page. */
  protocol?: string;
  simulator?: SimulatorOptions;
  platform?: PlatformOptions;
}

/**
 * A shell page whose bridge is missing (the shell failed to inject it) must not fall back to
 * simulated data: every call fails, visibly, instead.
 */
function missingBridge(): PlatformTransport {
  const reason = 'the desktop bridge is missing from this page';
  return {
    invoke: () => Promise.reject(new Error(reason)),
    listen: () => Promise.reject(new Error(reason)),
  };
}

/** The platform of a page inside the shell (its bridge, or a missing one), else null. */
export function shellPlatform(context: PageContext = {}): Platform | null {
  const bridge = findShellBridge(context.global);
  if (bridge) return createPlatform('native', bridge, context.platform);
  if (context.protocol === SHELL_PROTOCOL) {
    return createPlatform('native', missingBridge(), context.platform);
  }
  return null;
}

export async function choosePlatform(context: PageContext = {}): Promise<Platform> {
  const shell = shellPlatform(context);
  if (shell) return shell;
  const { createSimulator } = await import('./sim/simulator');
  const testing = readTestFlag(context.global);
  const sim = createSimulator({ ...context.simulator, ...(testing?.manualJobs ? { manualJobs: true } : {}) });
  if (testing && context.global) {
    Object.defineProperty(context.global, SIM_HANDLE_GLOBAL, { value: sim.test, configurable: true });
  }
  return createPlatform('web', sim, context.platform);
}

/** The test flag from the page's local storage, or null when tests did not set it. */
function readTestFlag(global: object | undefined): { manualJobs?: boolean } | null {
  try {
    const storage = (global as { localStorage?: Storage } | undefined)?.localStorage;
    const text = storage?.getItem(SIM_TEST_KEY);
    if (!text) return null;
    const v: unknown = JSON.parse(text);
    return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as { manualJobs?: boolean }) : null;
  } catch {
    return null;
  }
}

let current: Promise<Platform> | null = null;

/**
 * The page's platform, chosen on first use and kept for the life of the page. Inside the shell
 * it is ready at once: the promise is settled when it is returned.
 */
export function getPlatform(): Promise<Platform> {
  if (!current) {
    const g = globalThis as typeof globalThis & { location?: Location };
    current = choosePlatform({ global: g, protocol: g.location?.protocol });
  }
  return current;
}
