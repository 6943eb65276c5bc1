// "/store/ai": the AI tools of the catalogue by category, a search, the user’s recent AI tools
// (with clear and undo) and the credit balance.

import { useQuery } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { appsKeys, openWebAddress, readStored, useCatalog, writeStored } from '../apps/data';
import { ViewState } from '../apps/parts';
import { aiUserKey, readAiBlock, searchAi, type AiBlock, type AiItem } from '../apps/store';
import { aiToolUrl } from '../home/webOpen';
import { formatNumber, t } from '../i18n/format';
import { useServices, useSlice } from '../shell/context';
import type { Services } from '../shell/services';
import { StoreTabs } from './AppStore';

export const AI_RECENT_KEY = 'ai-recent.json';
export const AI_RECENT_MAX = 12;

interface RecentEntry {
  itemId: string;
  openedAt: number;
  name?: string;
  path?: string;
}
interface RecentFile {
  version: 1;
  users: Record<string, RecentEntry[]>;
}

const stamp = () => Date.now();
const emptyRecent = (): RecentFile => ({ version: 1, users: {} });

async function readRecent(s: Services): Promise<RecentFile> {
  const v = await readStored<RecentFile | null>(s, AI_RECENT_KEY, null);
  return v && v.version === 1 && v.users && typeof v.users === 'object' ? v : emptyRecent();
}

export default function AIStore() {
  const s = useServices();
  const catalog = useCatalog(s, 'ai-catalog');
  const user = useSlice(s.session.store, (st) => st.user);
  const signedIn = useSlice(s.session.store, (st) => st.status === 'signedIn');
  const online = useSlice(s.app, (a) => a.online);
  const usage = useQuery({
    queryKey: appsKeys.usage(),
    enabled: signedIn && online,
    retry: false,
    queryFn: () => s.api.get<{ credit?: { wallet?: { balance?: unknown } } }>('/api/me/usage'),
  });
  const [query, setQuery] = useState('');
  const [recent, setRecent] = useState<RecentEntry[]>([]);
  const [undo, setUndo] = useState<RecentEntry[] | null>(null);
  const userKey = aiUserKey(user?.userId);

  useEffect(() => {
    void readRecent(s).then((f) => setRecent(f.users[userKey] ?? []));
  }, [s, userKey]);

  const saveRecent = async (list: RecentEntry[]) => {
    const f = await readRecent(s);
    f.users[userKey] = list;
    setRecent(list);
    await writeStored(s, AI_RECENT_KEY, f);
  };

  const block: AiBlock | null = catalog.data ? readAiBlock(catalog.data.data.ai) : null;
  const open = async (item: AiItem) => {
    const url = block ? aiToolUrl(block.source, item.path) : null;
    if (!url) {
      s.notify.toasts.show({ kind: 'error', code: 'E-POP-001', title: t('ai.err.path'), userInitiated: true });
      return;
    }
    await openWebAddress(s, item.id, url, { allowedHosts: [new URL(url).hostname], count: false });
    const entry = { itemId: item.id, openedAt: stamp(), name: item.name, path: item.path };
    await saveRecent([entry, ...recent.filter((r) => r.itemId !== item.id)].slice(0, AI_RECENT_MAX));
  };

  const balance = usage.data?.credit?.wallet?.balance;
  const results = block && query.trim() ? searchAi(block, query) : null;
  const itemById = new Map((block?.categories ?? []).flatMap((c) => c.items.map((i) => [i.id, i] as const)));
  return (
    <section className="page ai-store" data-page="AI">
      <h1>{t('screens.AI')}</h1>
      <StoreTabs current="ai" />
      {typeof balance === 'number' && <p className="muted">{t('ai.credit', { n: formatNumber(balance) })}</p>}
      <ViewState isPending={catalog.isPending} isError={catalog.isError} stale={catalog.data?.stale} fetchedAt={catalog.data?.fetchedAt} busyRetry={catalog.data?.busyRetry} onRetry={() => void catalog.refetch()} />
      {catalog.data && !block && <p className="notice">{t('ai.none')}</p>}
      {block && (
        <>
          <input type="search" aria-label={t('ai.search')} placeholder={t('ai.search')} value={query} onChange={(e) => setQuery(e.target.value)} />
          {recent.length > 0 && !results && (
            <section className="ai-recent">
              <h2>{t('ai.recent.title')}</h2>
              <ul className="chips">
                {recent.map((r) => {
                  const item = itemById.get(r.itemId);
                  return (
                    <li key={r.itemId}>
                      <button type="button" disabled={!item} onClick={() => item && void open(item)}>
                        {item?.name ?? r.name ?? r.itemId}
                      </button>
                    </li>
                  );
                })}
              </ul>
              <button
                type="button"
                className="link"
                onClick={() => {
                  setUndo(recent);
                  void saveRecent([]);
                }}
              >
                {t('ai.recent.clear')}
              </button>
            </section>
          )}
          {undo && recent.length === 0 && (
            <p className="notice">
              {t('ai.recent.cleared')}{' '}
              <button
                type="button"
                className="link"
                onClick={() => {
                  void saveRecent(undo);
                  setUndo(null);
                }}
              >
                {t('ai.recent.undo')}
              </button>
            </p>
          )}
          {results ? (
            results.length === 0 ? (
              <div className="state-card state-noresult" data-state="noresult">
                <h2>{t('state.noresult.title')}</h2>
              </div>
            ) : (
              <ul className="card-grid">
                {results.map(({ item, category }) => (
                  <li key={category.id + item.id} className="tool-card">
                    <button type="button" className="link" onClick={() => void open(item)}>
                      <strong>{item.name}</strong>
                    </button>
                    <small className="muted">{category.name}</small>
                  </li>
                ))}
              </ul>
            )
          ) : (
            block.categories.map((c) => (
              <section key={c.id} data-category={c.id}>
                <h2>{c.name}</h2>
                <ul className="card-grid">
                  {c.items.map((item) => (
                    <li key={item.id} className="tool-card">
                      <button type="button" className="link" onClick={() => void open(item)}>
                        <strong>{item.name}</strong>
                      </button>
                      {item.summary && <small>{item.summary}</small>}
                    </li>
                  ))}
                </ul>
              </section>
            ))
          )}
        </>
      )}
    </section>
  );
}
