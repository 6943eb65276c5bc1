// The global hotkey, registered when the main layout mounts: the stored combination, else the
// default, so that the user's choice is never replaced.

import { t } from '../i18n/format';
import { BUILD } from './config';
import type { Services } from './services';

let warned = false;

/** "Ctrl+Alt+Space" as the warning shows it: "Ctrl Alt Space". */
export function comboText(combo: string): string {
  return combo.split('+').map((p) => p.trim()).filter(Boolean).join(' ');
}

export async function registerStoredHotkey(s: Services): Promise<void> {
  let combo = BUILD.defaultHotkey;
  try {
    const stored = (await s.platform.settingsGet())['quick.hotkey'];
    if (typeof stored === 'string' && stored.trim() !== '') combo = stored;
  } catch {
    // The default stands.
  }
  let ok = false;
  try {
    const r = await s.platform.registerHotkey(combo);
    ok = r.registered && !r.conflict;
  } catch {
    // Not registered.
  }
  if (ok || warned) return;
  warned = true;
  s.platform.logWrite('warn', `E-MAIN-005 hotkey conflict: ${combo}`).catch(() => {});
  s.notify.toasts.show({ kind: 'warning', code: 'main.err.hotkey', title: t('main.err.hotkey', { combo: comboText(combo) }), dedupeKey: 'hotkey' });
}

/** For tests: a new page load. */
export function resetHotkeyWarning(): void {
  warned = false;
}
