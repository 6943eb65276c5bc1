// The frame's cloud and credit widgets under the side navigation, from the account snapshot;
// marked stale when the last refresh failed.

import { NavLink } from 'react-router-dom';
import { formatNumber, t } from '../i18n/format';
import { cloudLevel, formatCloudSize } from './usage';
import { useSignedInOnline, useUsage } from './useUsage';

export function UsageWidgets() {
  const { signedIn } = useSignedInOnline();
  const usage = useUsage();
  if (!signedIn) return null;
  const d = usage.data;
  const stale = usage.isError && d !== undefined;
  const level = d ? cloudLevel(d.cloud.usedBytes, d.cloud.quotaBytes) : 'none';
  return (
    <div className={'usage-widgets' + (stale ? ' stale' : '')} data-testid="usage-widgets">
      <NavLink to="/cloud" className={'widget' + (level !== 'none' ? ' widget-' + level : '')}>
        {t('frame.nav.cloud')}
        {d && d.cloud.quotaBytes > 0 && <small>{t('frame.widget.cloud', { used: formatCloudSize(d.cloud.usedBytes), quota: formatCloudSize(d.cloud.quotaBytes) })}</small>}
      </NavLink>
      <NavLink to="/credit" className="widget">
        {t('frame.nav.credit')}
        {d && <small>{t('frame.widget.credit', { balance: formatNumber(d.credit.wallet.balance) })}</small>}
      </NavLink>
      {stale && <small className="muted">{t('frame.widget.stale')}</small>}
    </div>
  );
}
