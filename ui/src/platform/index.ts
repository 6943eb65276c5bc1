// The interface's one way to the launcher core.

export { getPlatform, choosePlatform, type PageContext } from './select';
export {
  createPlatform,
  EVENT_PREFIX,
  LISTENED_EVENTS,
  type Platform,
  type PlatformKind,
} from './platform';
export { PlatformError, isPlatformError, rejectionCode, UNKNOWN_CODE } from './errors';
export { METHODS, METHOD_NAMES, commandName, type MethodName, type PlatformApi } from './methods';
export {
  BRIDGE_GLOBAL,
  SHELL_PROTOCOL,
  type PlatformTransport,
  type ShellBridge,
  type Unlisten,
} from './transport';
export type * from './types';
