// The interface's key/value store (kept in the stored data) and its credentials (kept in
// memory only: secrets never go to local storage).

import { text, type Commands, type SimContext } from './context';
import { fail } from './decode';
import { CREDENTIAL_MAX_UTF16_BYTES, credentialEntryName, isValidStorageKey, quoted } from './rules';

function checkStorageKey(key: string): string {
  if (!isValidStorageKey(key)) fail('E-SYS-002', 'invalid storage key ' + quoted(key));
  return key;
}

function checkCredentialName(name: string): string {
  const entry = credentialEntryName(name);
  if (entry === null) fail('E-SYS-002', 'invalid credential name');
  return entry;
}

function utf16Bytes(value: string): number {
  return value.length * 2;
}

export interface SimStorage {
  /** Stores or (with null) removes a credential, as another program sharing the keyring would. */
  setCredential(name: string, value: string | null): void;
  readonly commands: Commands<
    | 'storageGet'
    | 'storageSet'
    | 'storageRemove'
    | 'credentialGet'
    | 'credentialSet'
    | 'credentialDelete'
  >;
}

export function createSimStorage(ctx: SimContext): SimStorage {
  const { store } = ctx;
  const credentials = new Map<string, string>();

  return {
    setCredential(name, value) {
      const entry = checkCredentialName(name);
      if (value === null) credentials.delete(entry);
      else credentials.set(entry, value);
    },
    commands: {
      storageGet(a) {
        const key = checkStorageKey(text(a, 'key'));
        return store.load().store[key] ?? null;
      },
      storageSet(a) {
        const key = checkStorageKey(text(a, 'key'));
        const value = text(a, 'value');
        store.update((d) => {
          d.store[key] = value;
        });
        return null;
      },
      storageRemove(a) {
        const key = checkStorageKey(text(a, 'key'));
        const data = store.load();
        if (key in data.store) {
          delete data.store[key];
          store.save(data);
        }
        return null;
      },

      credentialGet(a) {
        return credentials.get(checkCredentialName(text(a, 'name'))) ?? null;
      },
      credentialSet(a) {
        const name = checkCredentialName(text(a, 'name'));
        const value = text(a, 'value');
        if (utf16Bytes(value) > CREDENTIAL_MAX_UTF16_BYTES) {
          fail(
            'E-SYS-003',
            `credential write: Attribute 'password encoded as UTF-16' is longer than platform limit of ${CREDENTIAL_MAX_UTF16_BYTES} chars`,
          );
        }
        credentials.set(name, value);
        return null;
      },
      credentialDelete(a) {
        credentials.delete(checkCredentialName(text(a, 'name')));
        return null;
      },
    },
  };
}
