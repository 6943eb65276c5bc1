// The platform object pages use: the typed methods of the method table over one transport,
// plus event subscription.

import { packArgs } from './args';
import { PlatformError } from './errors';
import { METHODS, commandName, isMethodName, type PlatformApi } from './methods';
import type { PlatformTransport, Unlisten } from './transport';
import type { PlatformEventName, PlatformEvents } from './types';

/** `native`: the desktop shell's bridge. `web`: the in-page simulator. */
export type PlatformKind = 'native' | 'web';

export const EVENT_PREFIX = 'platform://';

/** The events the interface listens to, without their "platform://" prefix. */
export const LISTENED_EVENTS: readonly PlatformEventName[] = [
  'window-state',
  'window-focus',
  'tray-action',
  'hotkey-triggered',
  'notification-clicked',
  'deep-link',
  'network-changed',
  'installed-apps-changed',
  'job-progress',
  'launcher-update',
];

export interface Platform extends PlatformApi {
  readonly kind: PlatformKind;
  /**
   * Calls a method by name with positional arguments. A name outside the method table is a
   * programming error and throws a TypeError at once.
   */
  call(method: string, ...args: unknown[]): Promise<unknown>;
  /**
   * Listens to "platform://" + `name`. The returned function stops listening; it may be called
   * before the registration has completed, and the listener is then removed as soon as it is.
   */
  on<E extends PlatformEventName>(name: E, handler: (payload: PlatformEvents[E]) => void): Unlisten;
}

export interface PlatformOptions {
  /** Where failed event registrations are reported; the page console by default. */
  console?: Pick<Console, 'error'>;
}

export function createPlatform(
  kind: PlatformKind,
  transport: PlatformTransport,
  options: PlatformOptions = {},
): Platform {
  const log = options.console ?? console;

  function call(method: string, ...args: unknown[]): Promise<unknown> {
    if (!isMethodName(method)) throw new TypeError(`${method} is not a platform method`);
    const payload = packArgs(method, METHODS[method], args);
    let answer: Promise<unknown>;
    try {
      answer = Promise.resolve(transport.invoke(commandName(method), payload));
    } catch (reason) {
      answer = Promise.reject(reason);
    }
    return answer.catch((reason: unknown) => {
      throw PlatformError.from(reason);
    });
  }

  function on<E extends PlatformEventName>(
    name: E,
    handler: (payload: PlatformEvents[E]) => void,
  ): Unlisten {
    let stopped = false;
    let remove: Unlisten | null = null;
    const failed = (err: unknown) => log.error('[platform] listen', name, err);
    let registration: Promise<Unlisten>;
    try {
      registration = transport.listen(EVENT_PREFIX + name, (payload) => {
        if (!stopped) handler(payload as unknown as PlatformEvents[E]);
      });
    } catch (err) {
      failed(err);
      return () => {};
    }
    registration.then(
      (unlisten) => {
        if (stopped) unlisten();
        else remove = unlisten;
      },
      failed,
    );
    return () => {
      if (stopped) return;
      stopped = true;
      if (remove) {
        const r = remove;
        remove = null;
        r();
      }
    };
  }

  const platform = { kind, call, on } as Record<string, unknown>;
  for (const method of Object.keys(METHODS)) {
    platform[method] = (...args: unknown[]) => call(method, ...args);
  }
  return Object.freeze(platform) as unknown as Platform;
}
