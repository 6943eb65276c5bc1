// What the main window's page tells the quick panel's page at once: the interface language and
// who is signed in. The panel is the same interface in a second web view of the same web context,
// so both pages share one origin and a BroadcastChannel between them; the panel follows what
// the main page says whether it is shown or hidden. A panel page that was still loading may miss
// a message, so as it is shown it also reads both again from the core.

import { CREDENTIAL_NAME, KEYS, parseJsonOrNull, toUser } from '../api/session';
import { isLanguage, type Language } from '../i18n/format';
import { applyLanguage, languageStore } from '../i18n/language';
import type { Services } from './services';

export const PAGE_SYNC_CHANNEL = 'orvane.pages.v1';

export type PageSyncMessage = { kind: 'language'; lang: Language } | { kind: 'session'; userId: string | null };

/** The part of a BroadcastChannel the pages use. */
export interface SyncChannel {
  postMessage(message: PageSyncMessage): void;
  onmessage: ((event: { data: unknown }) => void) | null;
  close(): void;
}

const openBroadcast = (): SyncChannel | null => (typeof BroadcastChannel === 'function' ? (new BroadcastChannel(PAGE_SYNC_CHANNEL) as unknown as SyncChannel) : null);

/** The signed-in user's id, null when signed out, undefined while the session is being restored. */
function userIdOf(s: Services): string | null | undefined {
  const st = s.session.store.getState();
  if (st.status === 'restoring') return undefined;
  return st.status === 'signedIn' ? (st.user?.userId ?? null) : null;
}

/** The main page: says every change of language and of the signed-in user. */
function tellPanel(s: Services, channel: SyncChannel): () => void {
  let said = userIdOf(s);
  const offLanguage = languageStore.subscribe((st, before) => {
    if (st.lang !== before.lang) channel.postMessage({ kind: 'language', lang: st.lang });
  });
  const offSession = s.session.store.subscribe(() => {
    const now = userIdOf(s);
    if (now === undefined || now === said) return;
    said = now;
    channel.postMessage({ kind: 'session', userId: now });
  });
  return () => {
    offLanguage();
    offSession();
  };
}

function followLanguage(lang: Language): void {
  if (languageStore.getState().lang !== lang) void applyLanguage(lang).catch(() => {});
}

/** The panel's side: the language and the user of the main page, at once. */
function followMain(s: Services, channel: SyncChannel | null): () => void {
  // One restore at a time: two refreshes with one token would end the session everywhere.
  let restoring: Promise<void> | null = null;
  const restore = () => {
    if (restoring || s.session.store.getState().status === 'restoring') return;
    restoring = s.session
      .restore()
      .catch(() => {})
      .finally(() => (restoring = null));
  };
  // Signed out at once when the main page is; a new sign-in is restored from the core.
  const followUser = (userId: string | null) => {
    const st = s.session.store.getState();
    if (userId === null) {
      if (st.status !== 'signedOut') s.session.forget();
    } else if (st.user?.userId !== userId) {
      restore();
    }
  };
  // As the panel is shown: the language and the session as the core keeps them now.
  const readAgain = async () => {
    const [settings, token, stored] = await Promise.all([
      s.platform.settingsGet().catch(() => null),
      s.platform.credentialGet(CREDENTIAL_NAME).catch(() => null),
      s.platform.storageGet(KEYS.user).catch(() => null),
    ]);
    const lang = settings?.['general.language'];
    if (isLanguage(lang)) followLanguage(lang);
    if (!token) return followUser(null);
    const st = s.session.store.getState();
    const storedId = toUser(parseJsonOrNull(stored))?.userId;
    if (st.status === 'signedOut' || (storedId !== undefined && storedId !== st.user?.userId)) restore();
  };

  if (channel) {
    channel.onmessage = ({ data }) => {
      const m = data as Partial<PageSyncMessage> | null;
      if (m?.kind === 'language' && isLanguage(m.lang)) followLanguage(m.lang);
      else if (m?.kind === 'session' && (m.userId === null || typeof m.userId === 'string')) followUser(m.userId);
    };
  }
  return s.platform.on('window-state', (state) => {
    if (state?.window === 'quick-panel' && state.visible) void readAgain();
  });
}

/**
 * Starts the page's side of the sync; returns the stop function. Only the desktop shell's pages
 * share a core; pages on the in-page simulator open no channel unless given one.
 */
export function syncPages(s: Services, openChannel: () => SyncChannel | null = s.platform.kind === 'native' ? openBroadcast : () => null): () => void {
  let channel: SyncChannel | null = null;
  try {
    channel = openChannel();
  } catch {
    channel = null;
  }
  const stop = s.role === 'main' ? (channel ? tellPanel(s, channel) : () => {}) : followMain(s, channel);
  return () => {
    stop();
    channel?.close();
  };
}
