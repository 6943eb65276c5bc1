import { afterEach, describe, expect, it, vi } from 'vitest';
import { CREDENTIAL_NAME, KEYS } from '../api/session';
import { setLanguage } from '../i18n/format';
import { applyLanguage, languageStore } from '../i18n/language';
import { createPlatform } from '../platform/platform';
import { flush } from '../test/fakes';
import { scriptedFetch, type Answer, type SeenRequest } from '../test/http';
import { testPage, type TestPage } from '../test/page';
import { syncPages, type PageSyncMessage, type SyncChannel } from './pageSync';
import { createServices, type Services } from './services';

const AN = { id: 'u1', name: 'An', email: 'an@example.test' };

/** Channel ends that deliver to each other, as a BroadcastChannel does between two pages. */
function channels() {
  const ends = new Set<SyncChannel>();
  const sent: PageSyncMessage[] = [];
  const open = (): SyncChannel => {
    const end: SyncChannel = {
      onmessage: null,
      postMessage(message) {
        sent.push(message);
        for (const other of ends) if (other !== end) queueMicrotask(() => other.onmessage?.({ data: structuredClone(message) }));
      },
      close: () => void ends.delete(end),
    };
    ends.add(end);
    return end;
  };
  return { open, sent };
}

const service = (r: SeenRequest): Answer => {
  if (r.url.endsWith('/api/auth/refresh')) return { status: 200, body: { accessToken: 'at-panel' } };
  if (r.url.endsWith('/api/me')) return { status: 200, body: AN };
  if (r.url.endsWith('/api/auth/logout')) return { status: 204 };
  return { status: 404 };
};

/** The main page and the quick panel's page over one core (one simulator). */
function twoPages() {
  const main = testPage(service);
  const http = scriptedFetch(service);
  const panel: Services = createServices(createPlatform('web', main.sim), { role: 'panel', apiBase: 'https://svc.example', fetch: http.fetch, local: null });
  return { main, panel, panelRequests: http.seen };
}

const stops: (() => void)[] = [];
afterEach(() => {
  stops.splice(0).forEach((stop) => stop());
  setLanguage('vi');
  languageStore.setState({ lang: 'vi' });
});

async function signedIn(p: TestPage | { services: Services }) {
  await p.services.session.complete({ accessToken: 'at-1', refreshToken: 'rt-1', user: AN });
}

describe('the quick panel follows the main page', () => {
  it('the main page says each change of language and of user, and nothing else', async () => {
    const { main } = twoPages();
    const pipe = channels();
    stops.push(syncPages(main.services, pipe.open));
    await main.services.session.restore(); // no credential: signed out, already so
    await signedIn(main);
    await applyLanguage('en');
    await applyLanguage('en');
    await main.services.session.signOut();
    expect(pipe.sent).toEqual([
      { kind: 'session', userId: null },
      { kind: 'session', userId: 'u1' },
      { kind: 'language', lang: 'en' },
      { kind: 'session', userId: null },
    ]);
  });

  it('a sign-out in the main page drops the account from the panel at once, without asking the core', async () => {
    const { main, panel } = twoPages();
    const pipe = channels();
    await signedIn(main);
    await panel.session.restore();
    expect(panel.session.store.getState()).toMatchObject({ status: 'signedIn', user: { userId: 'u1' } });
    stops.push(syncPages(main.services, pipe.open), syncPages(panel, pipe.open));

    const before = main.sim.test.calls().length;
    main.services.session.store.setState({ status: 'signedOut', user: null, accessToken: null });
    await flush();
    expect(panel.session.store.getState()).toEqual({ status: 'signedOut', user: null, accessToken: null });
    expect(main.sim.test.calls().length).toBe(before);
  });

  it('a sign-in in the main page is restored in the panel from the core, once', async () => {
    const { main, panel, panelRequests } = twoPages();
    const pipe = channels();
    await panel.session.restore();
    expect(panel.session.store.getState().status).toBe('signedOut');
    stops.push(syncPages(main.services, pipe.open), syncPages(panel, pipe.open));

    await signedIn(main);
    pipe.open().postMessage({ kind: 'session', userId: 'u1' }); // said twice: still one restore
    await vi.waitFor(() => expect(panel.session.store.getState()).toMatchObject({ status: 'signedIn', user: { userId: 'u1' }, accessToken: 'at-panel' }));
    expect(panelRequests.filter((r) => r.url.endsWith('/api/auth/refresh'))).toHaveLength(1);
  });

  it('the language said by the main page is applied in the panel; a malformed message changes nothing', async () => {
    const { panel } = twoPages();
    const pipe = channels();
    stops.push(syncPages(panel, pipe.open));
    const other = pipe.open();
    other.postMessage({ kind: 'language', lang: 'fr' } as unknown as PageSyncMessage);
    other.postMessage({ kind: 'session', userId: 7 } as unknown as PageSyncMessage);
    await flush();
    expect(languageStore.getState().lang).toBe('vi');
    other.postMessage({ kind: 'language', lang: 'en' });
    await vi.waitFor(() => expect(languageStore.getState().lang).toBe('en'));
  });

  it('as it is shown, the panel reads the language and the session again from the core', async () => {
    const { main, panel } = twoPages();
    await signedIn(main);
    await panel.session.restore();
    stops.push(syncPages(panel, () => null)); // no channel: a message was missed
    await main.services.platform.settingsSet('general.language', 'en');
    main.sim.test.setCredential(CREDENTIAL_NAME, null);
    await main.services.platform.storageRemove(KEYS.user);

    main.sim.test.emit('window-state', { window: 'main', visible: true, focused: true, width: 1, height: 1 });
    await flush();
    expect(panel.session.store.getState().status).toBe('signedIn');
    main.sim.test.emit('window-state', { window: 'quick-panel', visible: true, focused: true, width: 320, height: 480 });
    await vi.waitFor(() => expect(panel.session.store.getState().status).toBe('signedOut'));
    await vi.waitFor(() => expect(languageStore.getState().lang).toBe('en'));
  });
});
