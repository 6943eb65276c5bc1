// "/business": the maker's business platform, described here and opened on the web.

import { t } from '../i18n/format';
import { openWebPage } from '../home/webOpen';
import { useServices } from '../shell/context';
import '../services/services.css';

const LINKS = [
  { path: '/start', label: 'biz.start', primary: true },
  { path: '/login', label: 'biz.login', primary: false },
  { path: '/partner', label: 'biz.partner', primary: false },
  { path: '/affiliate', label: 'biz.affiliate', primary: false },
];

export default function Business() {
  const s = useServices();
  return (
    <section className="page services-page business">
      <h1>{t('biz.title')}</h1>
      <div className="card">
        <p>{t('biz.intro')}</p>
        <ul>
          <li>{t('biz.point1')}</li>
          <li>{t('biz.point2')}</li>
          <li>{t('biz.point3')}</li>
        </ul>
        <div className="row">
          {LINKS.map((l) => (
            <button key={l.path} type="button" className={l.primary ? 'primary' : undefined} onClick={() => void openWebPage(s, 'halvix', l.path).catch(() => {})}>
              {t(l.label)}
            </button>
          ))}
        </div>
      </div>
    </section>
  );
}
