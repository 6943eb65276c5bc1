// The `shell` layout: side navigation, banners, page, quick open. A script of its own, loaded
// for the first page that uses it (the other layouts are in plainLayouts.tsx).

import { useEffect } from 'react';
import { Link, useLocation } from 'react-router-dom';
import { QuickOpen } from '../home/QuickOpen';
import { formatCount, t } from '../i18n/format';
import { openLink } from '../notify/externalLinks';
import { UsageWidgets } from '../services/UsageWidgets';
import { BUILD } from './config';
import { useServices, useSlice } from './context';
import { DialogHost, ToastHost } from './hosts';
import { PageArea } from './plainLayouts';
import { registerStoredHotkey } from './hotkey';
import { findRoute, type NavItem } from './routes';

// The route table's nav item alone marks the current entry; plain links, since the router's own
// address matching would mark a second one (the account entry on "/account").
const NAV: { item: NavItem; to: string; label: string }[] = [
  { item: 'home', to: '/main', label: 'frame.nav.home' },
  { item: 'store', to: '/store', label: 'frame.nav.store' },
  { item: 'business', to: '/business', label: 'frame.nav.business' },
  { item: 'courses', to: '/courses', label: 'frame.nav.courses' },
  { item: 'installed', to: '/installed', label: 'frame.nav.installed' },
  { item: 'updates', to: '/updates', label: 'frame.nav.updates' },
  { item: 'notifications', to: '/notifications', label: 'frame.nav.notifications' },
];

export function ShellLayout() {
  const s = useServices();
  const location = useLocation();
  const nav = findRoute(location.pathname)?.nav ?? 'none';
  const updates = useSlice(s.app, (a) => a.updates);
  const unread = useSlice(s.app, (a) => a.unread);
  const user = useSlice(s.session.store, (st) => st.user);
  const quickOpen = useSlice(s.app, (a) => a.quickOpen);
  const onPalette = location.pathname === '/palette';

  useEffect(() => {
    if (s.role !== 'main') return;
    void registerStoredHotkey(s);
  }, [s]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey && !e.altKey && !e.shiftKey && e.key.toLowerCase() === 'k') {
        e.preventDefault();
        s.app.setState({ quickOpen: true });
      }
    };
    window.addEventListener('keydown', onKey);
    // The core has shown the window at "/palette" already; the event only makes sure the
    // palette shows, and never closes what the hotkey just opened.
    const off = s.role === 'main' ? s.platform.on('hotkey-triggered', () => {
            s.app.setState({ quickOpen: false });
            s.navigate('/palette');
          }) : () => {};
    return () => {
      window.removeEventListener('keydown', onKey);
      off();
    };
  }, [s]);

  const initial = user?.name ? Array.from(user.name.trim())[0]?.toUpperCase() : undefined;
  return (
    <div className="layout-shell">
      <nav className="side-nav" aria-label={t('frame.nav.label')}>
        <button type="button" className="search-box" data-testid="side-search" onClick={() => s.app.setState({ quickOpen: true })}>
          <span className="search-text">{t('frame.search.placeholder')}</span>
          <kbd>Ctrl K</kbd>
        </button>
        <ul>
          {NAV.map((n) => (
            <li key={n.item}>
              <Link to={n.to} className={nav === n.item ? 'active' : undefined} aria-current={nav === n.item ? 'page' : undefined}>
                {t(n.label)}
                {n.item === 'courses' && <small className="note">{t('frame.nav.coursesNote')}</small>}
                {n.item === 'updates' && updates > 0 && <span className="badge" data-testid="badge-updates">{formatCount(updates)}</span>}
                {n.item === 'notifications' && unread > 0 && <span className="badge">{formatCount(unread)}</span>}
              </Link>
            </li>
          ))}
        </ul>
        <UsageWidgets />
        <div className="side-bottom">
          <button type="button" className="link" onClick={() => void openLink({ platform: s.platform, runtime: s.notify, ownDomains: BUILD.ownDomains }, s.siteUrl('/'))}>
            {t('frame.nav.website')}
          </button>
          <Link to="/settings" className={nav === 'settings' ? 'active' : undefined} aria-current={nav === 'settings' ? 'page' : undefined}>
            {t('frame.nav.settings')}
          </Link>
          <Link to={user ? '/account' : '/signin'} className="account-entry" data-testid="account-entry">
            <span className="avatar">{initial ?? '?'}</span>
            <span>{user ? user.name || user.email : t('frame.account.guest')}</span>
          </Link>
        </div>
      </nav>
      <div className="shell-main">
        <PageArea />
      </div>
      {quickOpen && !onPalette && <QuickOpen onClose={() => s.app.setState({ quickOpen: false })} />}
      <ToastHost />
      <DialogHost />
    </div>
  );
}
