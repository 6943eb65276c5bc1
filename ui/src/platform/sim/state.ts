// The simulator's persistent data: one JSON object in the page's local storage.

import type {
  AvailableUpdate,
  InstalledApp,
  JobSnapshot,
  JsonObject,
  JsonValue,
  ReportOutboxItem,
} from '../types';
import { fail } from './decode';

/** Local storage key of the simulator's data. */
export const SIM_STORAGE_KEY = 'orvane.webplatform.v1';

/**
 * Where an unreadable copy of the data is kept before the first write replaces it (".2", ".3"
 * and so on are added when that key is taken).
 */
export const SIM_UNREADABLE_KEY = SIM_STORAGE_KEY + '.unreadable';

/** The part of the Web Storage interface the simulator uses. */
export interface StorageLike {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export interface SimData {
  /** Only the settings that were set, like the core's settings file. */
  settings: JsonObject;
  /** The interface's key/value store. */
  store: Record<string, string>;
  installed: InstalledApp[];
  /** Updates the simulated release service offers, by target id. */
  updates: AvailableUpdate[];
  jobs: JobSnapshot[];
  outbox: ReportOutboxItem[];
  /** The saved report draft; absent when there is none. */
  draft?: { value: JsonValue };
  deviceId: string | null;
  pendingDeepLink: string | null;
}

/**
 * An object without a prototype, so that keys such as "__proto__" or "toString" (both valid
 * setting and storage keys) are plain entries.
 */
export function dict<T>(entries: Record<string, T> = {}): Record<string, T> {
  return Object.assign(Object.create(null) as Record<string, T>, entries);
}

export function emptyData(): SimData {
  return {
    settings: dict(),
    store: dict(),
    installed: [],
    updates: [],
    jobs: [],
    outbox: [],
    deviceId: null,
    pendingDeepLink: null,
  };
}

const isObject = (v: unknown): v is Record<string, unknown> =>
  v !== null && typeof v === 'object' && !Array.isArray(v);

const isTextMap = (v: unknown): v is Record<string, string> =>
  isObject(v) && Object.values(v).every((x) => typeof x === 'string');

const listOf = <T>(v: unknown, ok: (x: Record<string, unknown>) => boolean): T[] =>
  Array.isArray(v) ? (v.filter((x) => isObject(x) && ok(x)) as T[]) : [];

const hasText = (x: Record<string, unknown>, ...keys: string[]) =>
  keys.every((k) => typeof x[k] === 'string');

/** Keeps every well-formed part of what was stored; a malformed part reads as empty. */
function fromStored(raw: unknown): SimData {
  const data = emptyData();
  if (!isObject(raw)) return data;
  if (isObject(raw.settings)) data.settings = dict(raw.settings as JsonObject);
  if (isTextMap(raw.store)) data.store = dict(raw.store);
  data.installed = listOf(raw.installed, (x) => hasText(x, 'id', 'version'));
  data.updates = listOf(raw.updates, (x) => hasText(x, 'targetId', 'latestVersion'));
  data.jobs = listOf(raw.jobs, (x) => hasText(x, 'jobId', 'targetId', 'kind', 'state'));
  data.outbox = listOf(raw.outbox, (x) => hasText(x, 'localId', 'json', 'createdAt'));
  if (isObject(raw.draft) && 'value' in raw.draft) data.draft = { value: raw.draft.value as JsonValue };
  if (typeof raw.deviceId === 'string') data.deviceId = raw.deviceId;
  if (typeof raw.pendingDeepLink === 'string') data.pendingDeepLink = raw.pendingDeepLink;
  return data;
}

/**
 * Reads and writes the data. Every command reads it afresh, so two pages of the same origin
 * see each other's changes. Text that is not JSON is set aside under SIM_UNREADABLE_KEY before
 * the first write replaces it, so nothing the user had is silently lost.
 */
export class SimStore {
  constructor(
    private readonly storage: StorageLike | null,
    private readonly warn: (...args: unknown[]) => void,
  ) {}

  private unreadable: string | null = null;

  load(): SimData {
    if (!this.storage) return emptyData();
    let text: string | null;
    try {
      text = this.storage.getItem(SIM_STORAGE_KEY);
    } catch (err) {
      this.warn('[platform] simulator data unreadable, using empty data:', err);
      return emptyData();
    }
    if (text === null) return emptyData();
    try {
      return fromStored(JSON.parse(text));
    } catch (err) {
      if (this.unreadable !== text) {
        this.warn('[platform] simulator data is not JSON, using empty data:', err);
        this.unreadable = text;
      }
      return emptyData();
    }
  }

  /** Writes the data; a failure rejects the command with "E-SYS-001" and changes nothing. */
  save(data: SimData): void {
    if (!this.storage) fail('E-SYS-001', `write ${SIM_STORAGE_KEY}: local storage is not available`);
    try {
      if (this.unreadable !== null) {
        let key = SIM_UNREADABLE_KEY;
        for (let n = 2; this.storage.getItem(key) !== null; n += 1) key = `${SIM_UNREADABLE_KEY}.${n}`;
        this.storage.setItem(key, this.unreadable);
        this.unreadable = null;
      }
      this.storage.setItem(SIM_STORAGE_KEY, JSON.stringify(data));
    } catch (err) {
      fail('E-SYS-001', `write ${SIM_STORAGE_KEY}: ${err instanceof Error ? err.message : String(err)}`);
    }
  }

  /** Reads, changes and writes the data in one step; answers what `change` answers. */
  update<T>(change: (data: SimData) => T): T {
    const data = this.load();
    const result = change(data);
    this.save(data);
    return result;
  }
}
