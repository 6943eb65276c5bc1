// "/courses": the coming courses, with a switch to hear when they open (kept on the account's
// watch list, as on the coming-soon page).

import { WatchSwitch } from '../components/WatchSwitch';
import { t } from '../i18n/format';
import { useSignedInOnline } from '../services/useUsage';
import '../services/services.css';

export const COURSES_WATCH_ID = 'courses';
const COURSE_TEXTS = { on: 'course.notify.toastOn', off: 'course.notify.toastOff', failed: 'course.err.watch' };

export default function Courses() {
  const { online } = useSignedInOnline();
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
        <WatchSwitch id={COURSES_WATCH_ID} label={t('course.watch')} returnTo="/courses" texts={COURSE_TEXTS} />
        {!online && <p className="muted">{t('svc.offline')}</p>}
      </div>
    </section>
  );
}
