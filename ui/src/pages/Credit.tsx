// "/credit": the AI credit wallet, 30 days of use, use per tool, the low-balance alert,
// automatic top-up, top-up packs and the history.

import { useInfiniteQuery, useMutation, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { isApiError } from '../api/errors';
import { formatDate, formatNumber, t } from '../i18n/format';
import { routeFor } from '../shell/routes';
import { useServices } from '../shell/context';
import { chartBars, PAGE_DEFAULT_THRESHOLD, parseThreshold, serviceKeys, topupPack, type CreditSettings } from '../services/usage';
import { useSignedInOnline, useUsage } from '../services/useUsage';
import { ServiceState, UsageStamp } from '../services/ServiceState';
import { openSitePage } from '../services/siteOpen';
import '../services/services.css';
import { LoadError } from '../components/LoadError';

export const LOW_ALERT_SETTING = 'credit.lowAlert';
const LEDGER_KINDS = ['topup', 'plan_grant', 'refund', 'expire', 'adjust'];

interface LedgerRow {
  id: string;
  kind: string;
  amount: number;
  balanceAfter?: number;
  createdAt?: string;
}

export default function Credit() {
  const s = useServices();
  const qc = useQueryClient();
  const { signedIn, online } = useSignedInOnline();
  const usage = useUsage();
  const [lowAlert, setLowAlert] = useState<boolean | null>(null);
  // null until the user edits the field: the saved threshold shows.
  const [edited, setThreshold] = useState<string | null>(null);
  const [packChoice, setPackChoice] = useState<string | null>(null);
  const [message, setMessage] = useState<{ key: string; error: boolean } | null>(null);
  const [waiting, setWaiting] = useState(false);
  const handoffFailed = () => setMessage({ key: 'credit.err.handoff', error: true });
  const openFailed = () => setMessage({ key: 'credit.err.open', error: true });

  const ledger = useInfiniteQuery({
    queryKey: serviceKeys.ledger(),
    enabled: signedIn && online,
    initialPageParam: null as string | null,
    queryFn: ({ pageParam }) => s.api.get<{ items?: LedgerRow[]; nextCursor?: string | null }>('/api/me/credit/ledger', { query: { limit: 10, cursor: pageParam ?? undefined } }),
    getNextPageParam: (last) => last?.nextCursor ?? null,
    retry: false,
  });

  useEffect(() => {
    void s.platform
      .settingsGet()
      .then((st) => setLowAlert(st[LOW_ALERT_SETTING] !== false))
      .catch(() => setLowAlert(true));
  }, [s]);

  const threshold = edited ?? String(usage.data?.credit.settings.lowThreshold ?? PAGE_DEFAULT_THRESHOLD);

  const save = useMutation({
    mutationFn: (body: Partial<CreditSettings>) => s.api.request<CreditSettings>('PATCH', '/api/me/credit/settings', { body }),
    onSuccess: async () => {
      setMessage({ key: 'credit.saved', error: false });
      await qc.invalidateQueries({ queryKey: serviceKeys.usage() });
    },
    onError: (err, body) => {
      if (body.autoTopup && isApiError(err) && err.code === 'PAYMENT_METHOD_REQUIRED') {
        setMessage({ key: 'credit.paymentNeeded', error: true });
        void openSitePage(s, 'orvane', '/billing?src=launcher', handoffFailed);
      } else setMessage({ key: 'credit.err.settings', error: true });
    },
  });

  const d = usage.data;
  const head = <h1>{t('credit.title')}</h1>;
  if (!d) return <ServiceState head={head} query={usage} />;
  const { credit } = d;
  const bars = chartBars(credit.daily);

  const saveThreshold = () => {
    const n = parseThreshold(threshold);
    if (n === null) return setMessage({ key: 'credit.err.threshold', error: true });
    save.mutate({ lowThreshold: n });
  };

  const setTopup = (enabled: boolean, chosen: string | null) => {
    setMessage(null);
    save.mutate({ autoTopup: { enabled, packId: topupPack(credit.packs, chosen) } });
  };

  const buy = async (packId: string) => {
    setMessage(null);
    try {
      const me = await s.service.me();
      if (me && me.emailVerified === false) {
        s.notify.dialogs.open({
          code: 'D-00',
          title: t('credit.verify.title'),
          body: t('credit.verify.body'),
          priority: 'decision',
          userInitiated: true,
          buttons: [
            { label: t('common.close'), name: 'close' },
            { label: t('credit.verify.go'), name: 'account', primary: true, run: () => s.navigate('/account') },
          ],
        });
        return;
      }
      // Waiting for the payment only once a browser shows the billing page.
      if (await openSitePage(s, 'orvane', `/billing?intent=topup&src=launcher&pack=${encodeURIComponent(packId)}`, handoffFailed)) setWaiting(true);
    } catch {
      handoffFailed();
    }
  };

  const autoTopup = credit.settings.autoTopup;
  const rows = ledger.data?.pages.flatMap((p) => p?.items ?? []) ?? [];
  return (
    <section className="page services-page credit">
      {head}
      <UsageStamp query={usage} />
      <div className="card">
        <p className="big" data-testid="credit-balance">
          {t('credit.balance', { balance: formatNumber(credit.wallet.balance) })}
        </p>
        <p>
          {t('credit.plan', {
            granted: formatNumber(credit.monthlyGrant || credit.wallet.plan.granted),
            date: credit.wallet.plan.renewsAt ? formatDate(Date.parse(credit.wallet.plan.renewsAt)) : '—',
          })}
        </p>
        <p className="muted">{t('credit.purchased', { amount: formatNumber(credit.wallet.purchased) })}</p>
        {waiting && (
          <p className="notice" role="status">
            {t('credit.wait')}{' '}
            <button type="button" className="link" onClick={() => void qc.invalidateQueries({ queryKey: serviceKeys.usage() })}>
              {t('credit.refresh')}
            </button>
          </p>
        )}
      </div>

      <div className="card">
        <h2>{t('credit.chart.title')}</h2>
        <div className="chart" role="img" aria-label={t('credit.chart.title')}>
          {bars.map((b) => (
            <div key={b.date} className="bar" style={{ height: `${b.height * 100}%` }} title={t('credit.chart.day', { date: b.date, product: b.product, family: b.family })}>
              <span className="product" style={{ flex: b.product }} />
              <span className="family" style={{ flex: b.family }} />
            </div>
          ))}
        </div>
        <ul className="legend">
          <li>
            <span className="dot product" />
            {t('credit.chart.product')}
          </li>
          <li>
            <span className="dot family" />
            {t('credit.chart.family')}
          </li>
        </ul>
      </div>

      <div className="card">
        <h2>{t('credit.tools.title')}</h2>
        {credit.byTool.length === 0 && <p className="muted">{t('credit.tools.empty')}</p>}
        <ul className="rows">
          {credit.byTool.map((x) => (
            <li key={x.tool}>
              <span className="grow">{x.name}</span>
              <span>{t('credit.amount', { amount: formatNumber(x.credits) })}</span>
              <button type="button" onClick={() => void openSitePage(s, 'halvix', routeFor('/tools/', x.tool), openFailed)}>
                {t('common.open')}
              </button>
            </li>
          ))}
        </ul>
      </div>

      <div className="card">
        <h2>{t('credit.alert.title')}</h2>
        <label className="switch">
          <input
            type="checkbox"
            checked={lowAlert ?? true}
            disabled={lowAlert === null}
            onChange={(e) => {
              const on = e.target.checked;
              setLowAlert(on);
              s.platform.settingsSet(LOW_ALERT_SETTING, on).catch(() => {
                setLowAlert(!on);
                setMessage({ key: 'credit.err.settings', error: true });
              });
            }}
          />
          {t('credit.alert.switch')}
        </label>
        <div className="row">
          <label>
            {t('credit.alert.threshold')}{' '}
            <input name="threshold" inputMode="numeric" value={threshold} onChange={(e) => setThreshold(e.target.value)} size={8} />
          </label>
          <button type="button" onClick={saveThreshold} disabled={save.isPending}>
            {t('credit.save')}
          </button>
        </div>
      </div>

      <div className="card">
        <h2>{t('credit.topup.title')}</h2>
        <label className="switch">
          <input type="checkbox" name="autoTopup" checked={autoTopup.enabled} disabled={save.isPending} onChange={(e) => setTopup(e.target.checked, packChoice ?? autoTopup.packId)} />
          {t('credit.topup.auto')}
        </label>
        <ul className="rows">
          {credit.packs.map((p) => (
            <li key={p.id}>
              <label className="grow">
                <input
                  type="radio"
                  name="pack"
                  checked={(packChoice ?? topupPack(credit.packs, autoTopup.packId)) === p.id}
                  onChange={() => {
                    setPackChoice(p.id);
                    if (autoTopup.enabled) setTopup(true, p.id);
                  }}
                />{' '}
                {t('credit.pack', { credits: formatNumber(p.credits), price: formatNumber(p.price) })}
              </label>
              <button type="button" className="primary" onClick={() => void buy(p.id)}>
                {t('credit.buy')}
              </button>
            </li>
          ))}
        </ul>
      </div>

      <div className="card">
        <div className="row spread">
          <h2>{t('credit.history.title')}</h2>
          <button type="button" className="link" onClick={() => void openSitePage(s, 'orvane', '/credit/history', openFailed)}>
            {t('credit.history.full')}
          </button>
        </div>
        {ledger.isError && (
          <LoadError text={t('credit.err.ledger')} onRetry={() => void ledger.refetch()} />
        )}
        {ledger.isPending && !ledger.isError && <p className="muted">{t('common.loading')}</p>}
        {ledger.data && rows.length === 0 && <p className="muted">{t('credit.history.empty')}</p>}
        <ul className="rows" data-testid="ledger">
          {rows.map((r) => (
            <li key={r.id}>
              <span className="grow">{LEDGER_KINDS.includes(r.kind) ? t(`credit.kind.${r.kind}`) : r.kind}</span>
              <span>{(r.amount > 0 ? '+' : '') + formatNumber(r.amount)}</span>
              <span className="muted">{r.createdAt ? formatDate(Date.parse(r.createdAt)) : ''}</span>
            </li>
          ))}
        </ul>
        {ledger.hasNextPage && (
          <button type="button" onClick={() => void ledger.fetchNextPage()} disabled={ledger.isFetchingNextPage}>
            {t('credit.history.more')}
          </button>
        )}
      </div>
      {message && (
        <p className={message.error ? 'error' : 'notice'} role={message.error ? 'alert' : 'status'}>
          {t(message.key)}
        </p>
      )}
    </section>
  );
}
