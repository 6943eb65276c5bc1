// Picks the platform for this page: the desktop shell's bridge when the page runs inside the
// shell, else the in-page simulator.

import { createPlatform, type Platform, type PlatformOptions } from './platform';
import { createSimulator, type SimulatorOptions } from './sim/simulator';
import { SHELL_PROTOCOL, findShellBridge, type PlatformTransport } from './transport';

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

export function choosePlatform(context: PageContext = {}): Platform {
  const bridge = findShellBridge(context.global);
  if (bridge) return createPlatform('native', bridge, context.platform);
  if (context.protocol === SHELL_PROTOCOL) {
    return createPlatform('native', missingBridge(), context.platform);
  }
  return createPlatform('web', createSimulator(context.simulator), context.platform);
}

let current: Platform | null = null;

/** The page's platform, chosen on first use and kept for the life of the page. */
export function getPlatform(): Platform {
  if (!current) {
    const g = globalThis as typeof globalThis & { location?: Location };
    current = choosePlatform({ global: g, protocol: g.location?.protocol });
  }
  return current;
}
