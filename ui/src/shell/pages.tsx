// Pages by name, each loaded on first use. Pages not built yet show a plain placeholder.

import { lazy, type ComponentType, type LazyExoticComponent } from 'react';
import { ROUTES } from './routes';

type Page = LazyExoticComponent<ComponentType>;

const BUILT: Record<string, () => Promise<{ default: ComponentType }>> = {
  Welcome: () => import('../pages/Welcome'),
  SignIn: () => import('../pages/SignIn'),
  SignUp: () => import('../pages/SignUp'),
  Recover: () => import('../pages/Recover'),
  Account: () => import('../pages/Account'),
  States: () => import('../pages/States'),
  Popups: () => import('../pages/Popups'),
  AppStore: () => import('../pages/AppStore'),
  AIStore: () => import('../pages/AIStore'),
  PluginStore: () => import('../pages/PluginStore'),
  AppDetail: () => import('../pages/AppDetail'),
  ToolDetail: () => import('../pages/ToolDetail'),
  SoonDetail: () => import('../pages/SoonDetail'),
  Installed: () => import('../pages/Installed'),
  Updates: () => import('../pages/Updates'),
  Office: () => import('../pages/Office'),
  Cloud: () => import('../pages/Cloud'),
  Credit: () => import('../pages/Credit'),
  Business: () => import('../pages/Business'),
  Courses: () => import('../pages/Courses'),
  Report: () => import('../pages/Report'),
  Notifications: () => import('../pages/Notifications'),
  Main: () => import('../pages/Main'),
  Palette: () => import('../pages/Palette'),
  EditPins: () => import('../pages/EditPins'),
  TrayPanel: () => import('../pages/TrayPanel'),
  Settings: () => import('../pages/Settings'),
};

function placeholder(code: string): Page {
  return lazy(async () => {
    const { Placeholder } = await import('../pages/Placeholder');
    return { default: () => <Placeholder code={code} /> };
  });
}

export const PAGES: Readonly<Record<string, Page>> = Object.fromEntries(
  ROUTES.map((r) => [r.page, BUILT[r.page] ? lazy(BUILT[r.page]!) : placeholder(r.code)]),
);
