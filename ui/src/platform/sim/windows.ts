// Simulated windows: the page itself stands in for the main window (hidden when the browser
// hides the page or a command hides it); the quick panel exists only as state.

import type { JsonValue, WindowState } from '../types';
import { optText, text, type Commands, type SimContext } from './context';
import { fail } from './decode';
import { quoted } from './rules';

const QUICK_PANEL_SIZE = { width: 320, height: 480 };

function normaliseRoute(route: string): string {
  return route !== '' && route.startsWith('/') ? route : '/' + route;
}

function resolveWindow(name: string): 'main' | 'quick-panel' {
  if (name === 'main' || name === 'palette') return 'main';
  if (name === 'quick-panel') return 'quick-panel';
  return fail('E-SYS-002', 'unknown window ' + quoted(name));
}

export interface SimWindows {
  mainVisible(): boolean;
  /** Shows the main window (hiding the quick panel), on `route` when one is given. */
  showMain(route: string | undefined): void;
  /** Shows or hides the main window as the user would, emitting its state. */
  setMainVisible(visible: boolean): void;
  readonly commands: Commands<'showWindow' | 'hideWindow' | 'getWindowState'>;
}

export function createSimWindows(ctx: SimContext): SimWindows {
  const { env } = ctx;
  let mainHidden = false;
  let quickPanel: { visible: boolean } | null = null;

  function mainVisible(): boolean {
    return !mainHidden && env.isPageVisible();
  }

  function windowState(name: string): WindowState {
    if (resolveWindow(name) === 'main') {
      const { width, height } = env.viewport();
      const visible = mainVisible();
      return { window: name, visible, focused: visible, width: Math.round(width), height: Math.round(height) };
    }
    if (!quickPanel) return { window: name, visible: false, focused: false, width: 0, height: 0 };
    return { window: name, visible: quickPanel.visible, focused: quickPanel.visible, ...QUICK_PANEL_SIZE };
  }

  function emitWindowState(name: string): void {
    ctx.emit('platform://window-state', windowState(name) as unknown as JsonValue);
  }

  function showMain(route: string | undefined): void {
    if (quickPanel) quickPanel.visible = false;
    if (route !== undefined) env.navigate(normaliseRoute(route));
    mainHidden = false;
    emitWindowState('main');
  }

  return {
    mainVisible,
    showMain,
    setMainVisible(visible) {
      mainHidden = !visible;
      emitWindowState('main');
    },
    commands: {
      showWindow(a) {
        const name = text(a, 'name');
        const route = optText(a, 'route');
        if (resolveWindow(name) === 'quick-panel') {
          quickPanel = { visible: true };
          emitWindowState('quick-panel');
        } else {
          showMain(name === 'palette' ? (route ?? '/palette') : route);
        }
        return null;
      },
      hideWindow(a) {
        const name = text(a, 'name');
        if (resolveWindow(name) === 'main') mainHidden = true;
        else if (quickPanel) quickPanel.visible = false;
        emitWindowState(name);
        return null;
      },
      getWindowState: (a) => windowState(text(a, 'name')),
    },
  };
}
