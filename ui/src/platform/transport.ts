/**
 * The contract between this page and the desktop shell that hosts it.
 *
 * Everything the page asks of the launcher core goes through one object that the shell puts
 * on `window` before any page script runs. The page only ever calls `invoke` and `listen`;
 * how the object talks to the shell is the shell's business. This file is the whole contract
 * on the page side; the shell implements the other half.
 *
 * ## Where and when
 *
 * - Global name: `window.__orvane` (see `BRIDGE_GLOBAL`).
 * - The shell serves the interface from its own URI scheme `orvane-ui:` (see `SHELL_PROTOCOL`)
 *   and injects the object at document start, into the top frame of those pages only. Pages of
 *   any other origin never get it, and navigation elsewhere is refused by the shell.
 * - The object should be frozen and defined non-writable and non-configurable, so page code
 *   cannot replace it.
 *
 * ## `invoke(command, args) -> Promise`
 *
 * - `command`: the command name, e.g. "platform_settings_get" (snake_case, "platform_" prefix).
 * - `args`: a plain JSON object with the command's camelCase argument keys. An argument the
 *   caller left out is absent (never present as undefined); an explicit null is a JSON null.
 *   The object must be sent as JSON (`JSON.stringify`) so the core sees exactly these keys.
 * - Answer: the promise resolves once with the command's JSON result (`null` for a command that
 *   answers nothing), or rejects once with the rejection value. The core rejects with a JSON
 *   string: "E-AREA-NNN: message" for a failed command body, "Command X not found" for an unknown
 *   name, "Command X not allowed by ACL" for a refused one, and "invalid args `key` for command
 *   `X`: reason" for arguments that do not decode. A failure of the transport itself (the
 *   message could not be posted, the page is going away) may reject with an `Error`; the page
 *   then shows its message. One command, `platform_restart_launcher`, never answers.
 * - Many invocations may be outstanding at once; answers arrive in any order.
 *
 * ## `serviceBase`
 *
 * The address of the web service that the core itself uses (its built-in one, or the one it
 * was pointed at in a development run), written as the page's request paths expect it
 * ("/api/..." follows). The page sends its own requests there, so the core and the page
 * always talk to the same service whatever address the page was built with.
 *
 * ## `listen(event, handler) -> Promise<unlisten>`
 *
 * - `event`: a full event name, e.g. "platform://job-progress".
 * - `handler(payload)`: called with the event's JSON payload (already parsed, not the text and
 *   not an envelope), once per emission, for as long as the listener is registered.
 * - The promise resolves with a function that removes this one listener (calling it twice is
 *   harmless); it rejects when the listener cannot be registered. Several listeners of the same
 *   event each get every emission.
 * - The core emits every event to every window of the interface; it never targets one window.
 *
 * ## The invocation key
 *
 * The shell makes a fresh random key for each page it loads and checks it on every message.
 * The key lives only inside the injected script (a closure variable): it is never a property of
 * the object, never given to page code, and never logged.
 *
 * ## Suggested shell side (WebKitGTK 4.1, 2.40 or later)
 *
 * - Register a script message handler with reply, named for example "orvane", on the web view's
 *   user content manager (`webkit_user_content_manager_register_script_message_handler_with_reply`),
 *   and add a user script (`WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START`, top frame only) that
 *   defines the object. With that handler, `postMessage` returns a promise:
 *
 *       (() => {
 *         const key = "<per-page key written in by the shell>";
 *         const port = window.webkit.messageHandlers.orvane;
 *         const listeners = new Map();            // event name -> Set of handlers
 *         const bridge = Object.freeze({
 *           version: 1,
 *           invoke: (command, args) =>
 *             port.postMessage(JSON.stringify({ key, command, args })),
 *           listen: async (event, handler) => { ...add to listeners, return remover... },
 *           deliver: (event, payload) => { ...call each handler of event with payload... },
 *         });
 *         Object.defineProperty(window, "__orvane", { value: bridge });
 *       })();
 *
 * - For each message the handler checks the key and the permission table, hands the command to
 *   the dispatcher, and later answers through the `WebKitScriptMessageReply`: the JSON result
 *   (`webkit_script_message_reply_return_value`) or the rejection text
 *   (`webkit_script_message_reply_return_error_message`). Each reply is given exactly once.
 * - Events: the shell evaluates `window.__orvane.deliver(<name as JSON>, <payload JSON>)` in
 *   every interface page (`webkit_web_view_evaluate_javascript`), on the main thread. Only
 *   `invoke` and `listen` are part of what the page uses; `deliver` is internal to the shell's
 *   script and may be named as the shell likes.
 */

import type { JsonValue } from './types';

/** The global under which the shell injects the bridge object. */
export const BRIDGE_GLOBAL = '__orvane';

/** `location.protocol` of pages served by the desktop shell. */
export const SHELL_PROTOCOL = 'orvane-ui:';

export type Unlisten = () => void;

/** What the page needs from a bridge: the shell's injected object and the simulator alike. */
export interface PlatformTransport {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: JsonValue) => void): Promise<Unlisten>;
}

/** The shell's injected object: a transport, plus its protocol version. */
export interface ShellBridge extends PlatformTransport {
  readonly version?: number;
  /** The web service the core uses, as the page's requests address it. */
  readonly serviceBase?: string;
}

/** The shell's bridge object when the page runs inside the desktop shell, else null. */
export function findShellBridge(global: object | undefined): ShellBridge | null {
  if (!global) return null;
  const candidate = (global as Record<string, unknown>)[BRIDGE_GLOBAL];
  if (candidate === null || typeof candidate !== 'object') return null;
  const { invoke, listen } = candidate as Record<string, unknown>;
  if (typeof invoke !== 'function' || typeof listen !== 'function') return null;
  return candidate as ShellBridge;
}
