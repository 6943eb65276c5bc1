// Small JSON records in the page's local storage; unreadable or unavailable storage reads as
// the fallback and a failed write is dropped (these are memos, not user data).

export interface LocalStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export function pageStorage(): LocalStore | null {
  try {
    return (globalThis as { localStorage?: LocalStore }).localStorage ?? null;
  } catch {
    return null;
  }
}

export function readLocal<T>(storage: LocalStore | null, key: string, fallback: T, valid: (v: unknown) => boolean = () => true): T {
  if (!storage) return fallback;
  try {
    const text = storage.getItem(key);
    if (text === null) return fallback;
    const v: unknown = JSON.parse(text);
    return valid(v) ? (v as T) : fallback;
  } catch {
    return fallback;
  }
}

export function writeLocal(storage: LocalStore | null, key: string, value: unknown): void {
  if (!storage) return;
  try {
    storage.setItem(key, JSON.stringify(value));
  } catch {
    // Storage full or refused: the memo is lost, nothing else.
  }
}

/** A list of remembered keys, newest last, cut to `limit`. */
export class SeenList {
  constructor(
    private readonly storage: LocalStore | null,
    private readonly key: string,
    private readonly limit: number,
  ) {}

  all(): string[] {
    return readLocal<string[]>(this.storage, this.key, [], (v) => Array.isArray(v) && v.every((x) => typeof x === 'string'));
  }

  has(item: string): boolean {
    return this.all().includes(item);
  }

  add(...items: string[]): void {
    const list = this.all().filter((x) => !items.includes(x));
    list.push(...items);
    writeLocal(this.storage, this.key, list.slice(-this.limit));
  }
}
