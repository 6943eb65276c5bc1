// "/courses": the coming courses, with a switch to hear when they open.

import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { path } from '../api/client';
import { t } from '../i18n/format';
import { useServices } from '../shell/context';
import { useSignedInOnline } from '../services/useUsage';
import '../services/services.css';

export const COURSES_WATCH_ID = 'courses';
const watchKey = ['watch', 'list'] as const;

export default function Courses() {
  const s = useServices();
  const qc = useQueryClient();
  const { signedIn, online } = useSignedInOnline();
  const watched = useQuery({
    queryKey: watchKey,
    enabled: signedIn && online,
    queryFn: () => s.api.get<{ items?: { id?: string }[] } | { id?: string }[]>('/api/me/watch'),
    select: (a) => (Array.isArray(a) ? a : (a?.items ?? [])).some((x) => x?.id === COURSES_WATCH_ID),
    retry: false,
  });
  const toggle = useMutation({
    mutationFn: (on: boolean) => s.api.request(on ? 'PUT' : 'DELETE', path`/api/me/watch/${COURSES_WATCH_ID}`, { idempotent: true }),
    onSuccess: () => qc.invalidateQueries({ queryKey: watchKey }),
  });
  const on = toggle.isPending ? toggle.variables : watched.data === true;
  return (
    <section className="page services-page courses">
      <h1>{t('course.title')}</h1>
      <div className="card">
        <p>{t('course.intro')}</p>
        <ul>
          <li>{t('course.topic1')}</li>
          <li>{t('course.topic2')}</li>
          <li>{t('course.topic3')}</li>
        </ul>
        <label className="switch">
          <input type="checkbox" checked={on === true} disabled={!signedIn || !online || toggle.isPending} onChange={(e) => toggle.mutate(e.target.checked)} />
          {t('course.watch')}
        </label>
        {(toggle.isError || watched.isError) && (
          <p className="error" role="alert">
            {t('course.err.watch')}
          </p>
        )}
        {!online && <p className="muted">{t('svc.offline')}</p>}
      </div>
    </section>
  );
}
