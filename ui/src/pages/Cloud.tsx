// "/cloud": the account's cloud space: use by application, recent files, the trash, the
// automatic-sync switch and the plan choices.

import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { path } from '../api/client';
import { formatDateTime, formatNumber, t } from '../i18n/format';
import { openLink } from '../notify/externalLinks';
import { BUILD } from '../shell/config';
import { useAppNames } from '../apps/data';
import { useServices } from '../shell/context';
import { cloudLevel, cloudSegments, formatCloudSize, serviceKeys } from '../services/usage';
import { useSignedInOnline, useUsage } from '../services/useUsage';
import { ServiceState, UsageStamp } from '../services/ServiceState';
import { openSitePage } from '../services/siteOpen';
import '../services/services.css';
import { LoadError } from '../components/LoadError';

export const AUTO_SYNC_SETTING = 'cloud.autoSync';

interface CloudFile {
  id: string;
  name: string;
  size: number;
  app?: string;
  modifiedAt?: string;
}

export default function Cloud() {
  const s = useServices();
  const qc = useQueryClient();
  const { signedIn, online } = useSignedInOnline();
  const usage = useUsage();
  const names = useAppNames(s);
  const files = useQuery({
    queryKey: serviceKeys.cloudFiles(),
    enabled: signedIn && online,
    queryFn: () => s.api.get<{ files?: CloudFile[]; trash?: { items?: number; bytes?: number } }>('/api/me/cloud/files', { query: { limit: 10 } }),
    retry: false,
  });
  const [autoSync, setAutoSync] = useState<boolean | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const links = { platform: s.platform, runtime: s.notify, ownDomains: BUILD.ownDomains };

  useEffect(() => {
    void s.platform
      .settingsGet()
      .then((st) => setAutoSync(st[AUTO_SYNC_SETTING] !== false))
      .catch(() => setAutoSync(true));
  }, [s]);

  const emptyTrash = useMutation({
    mutationFn: () => s.api.post<{ freedBytes?: number }>('/api/me/cloud/trash/empty', undefined, { idempotent: true }),
    onSuccess: async () => {
      await Promise.all([qc.invalidateQueries({ queryKey: serviceKeys.usage() }), qc.invalidateQueries({ queryKey: serviceKeys.cloudFiles() })]);
      s.notify.toasts.show({ kind: 'success', code: 'T-01', title: t('cloud.trash.done'), userInitiated: true });
    },
    onError: () => setMessage('cloud.err.trash'),
  });

  const download = async (f: CloudFile) => {
    setMessage(null);
    try {
      const a = await s.api.get<{ url?: string }>(path`/api/me/cloud/files/${f.id}/download`);
      if (!a?.url || !(await openLink(links, a.url))) setMessage('cloud.err.download');
    } catch {
      setMessage('cloud.err.download');
    }
  };

  const confirmEmpty = () =>
    s.notify.dialogs.open({
      code: 'D-00',
      title: t('cloud.trash.confirm'),
      priority: 'decision',
      userInitiated: true,
      buttons: [
        { label: t('common.cancel'), name: 'cancel' },
        { label: t('cloud.trash.empty'), name: 'empty', primary: true, run: () => emptyTrash.mutate() },
      ],
    });

  const toggleSync = (on: boolean) => {
    setAutoSync(on);
    s.platform.settingsSet(AUTO_SYNC_SETTING, on).catch(() => {
      setAutoSync(!on);
      setMessage('cloud.err.setting');
    });
  };

  const openPlans = () => {
    setMessage(null);
    void openSitePage(s, 'halvix', '/home', () => setMessage('cloud.err.open'));
  };

  // The bar waits for the catalogue's first answer: its segments are the suite's applications,
  // by their names.
  const d = names.settled ? usage.data : undefined;
  const head = <h1>{t('cloud.title')}</h1>;
  if (!d) return <ServiceState head={head} query={usage} />;

  const { cloud } = d;
  const level = cloudLevel(cloud.usedBytes, cloud.quotaBytes);
  const segments = cloudSegments(cloud, names.suite).map((g, i) => {
    if (g.app === 'other') return { ...g, name: t('cloud.app.other'), colourClass: 'seg-other', colour: undefined };
    const who = names.identity(g.app);
    return { ...g, name: who.name, colourClass: 'seg-' + i, colour: who.color };
  });
  const trash = files.data?.trash;
  return (
    <section className="page services-page cloud">
      {head}
      <UsageStamp query={usage} />
      {cloud.quotaBytes <= 0 ? (
        <div className="card">
          <h2>{t('cloud.none.title')}</h2>
          <p>{t('cloud.none.body')}</p>
          <button type="button" className="primary" onClick={openPlans}>
            {t('cloud.plans')}
          </button>
        </div>
      ) : (
        <div className="card" data-level={level}>
          <div className="row spread">
            <h2>{cloud.plan.name || t('cloud.title')}</h2>
            <button type="button" onClick={openPlans}>
              {t('cloud.plans')}
            </button>
          </div>
          <p className="big" data-testid="cloud-used">
            {t('cloud.used', { used: formatCloudSize(cloud.usedBytes), quota: formatCloudSize(cloud.quotaBytes) })}
          </p>
          {level !== 'none' && (
            <p className={'level level-' + level} role="status">
              {t(`cloud.level.${level}`, { percent: formatNumber(Math.floor((cloud.usedBytes / cloud.quotaBytes) * 100)) })}
            </p>
          )}
          <div className="segments" role="img" aria-label={t('cloud.byApp')}>
            {segments.map((g) => (
              <span key={g.app} className={'seg ' + g.colourClass} style={{ width: `${g.share * 100}%`, background: g.colour }} />
            ))}
          </div>
          <ul className="legend">
            {segments.map((g) => (
              <li key={g.app} data-app={g.app}>
                <span className={'dot ' + g.colourClass} style={{ background: g.colour }} />
                {g.name}: {formatCloudSize(g.bytes)}
              </li>
            ))}
          </ul>
          <p className="muted">{t('cloud.quotaParts', { base: formatCloudSize(cloud.baseQuotaBytes), extra: formatCloudSize(cloud.extraQuotaBytes) })}</p>
        </div>
      )}

      <div className="card">
        <h2>{t('cloud.files.title')}</h2>
        {files.isError && (
          <LoadError text={t('cloud.err.files')} onRetry={() => void files.refetch()} />
        )}
        {files.isPending && !files.isError && <p className="muted">{t('common.loading')}</p>}
        {files.data && (files.data.files ?? []).length === 0 && <p className="muted">{t('cloud.files.empty')}</p>}
        <ul className="rows">
          {(files.data?.files ?? []).slice(0, 10).map((f) => (
            <li key={f.id}>
              <span className="grow">{f.name}</span>
              <span className="muted">{formatCloudSize(f.size)}</span>
              <span className="muted">{f.modifiedAt ? formatDateTime(Date.parse(f.modifiedAt)) : ''}</span>
              <button type="button" onClick={() => void download(f)} aria-label={t('cloud.files.download', { name: f.name })}>
                {t('cloud.files.get')}
              </button>
            </li>
          ))}
        </ul>
      </div>

      <div className="card">
        <h2>{t('cloud.trash.title')}</h2>
        {files.isError ? (
          <LoadError text={t('cloud.err.trashLoad')} onRetry={() => void files.refetch()} />
        ) : (
          <p>{trash ? t('cloud.trash.summary', { items: formatNumber(trash.items ?? 0), size: formatCloudSize(trash.bytes ?? 0) }) : t('common.loading')}</p>
        )}
        <button type="button" disabled={!trash || (trash.items ?? 0) === 0 || emptyTrash.isPending} onClick={confirmEmpty}>
          {t('cloud.trash.empty')}
        </button>
      </div>

      <div className="card">
        <label className="switch">
          <input type="checkbox" checked={autoSync ?? true} disabled={autoSync === null} onChange={(e) => toggleSync(e.target.checked)} />
          {t('cloud.autoSync')}
        </label>
        <p className="muted">{t('cloud.autoSync.note')}</p>
      </div>
      {message && (
        <p className="error" role="alert">
          {t(message)}
        </p>
      )}
    </section>
  );
}
