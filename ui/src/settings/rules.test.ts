import { describe, expect, it } from 'vitest';
import combosText from './captured-combos.txt?raw';
import { pageSettings } from './defaults';
import { CAPTURABLE_CODES, captureKey, isSuperKey, type KeyPress } from './hotkeyCapture';
import { freeGB, isInstallDir } from './installDir';
import { pauseEnd, pauseText, staleStoredPause } from './pause';

const press = (code: string, key: string, mods: string = ''): KeyPress => ({
  code,
  key,
  ctrlKey: mods.includes('c'),
  altKey: mods.includes('a'),
  shiftKey: mods.includes('s'),
  metaKey: mods.includes('w'),
});

describe('hotkey capture', () => {
  it.each([
    [press('Space', ' ', 'ca'), { kind: 'combo', combo: 'Ctrl+Alt+Space' }],
    [press('KeyK', 'k', 'wsac'), { kind: 'combo', combo: 'Ctrl+Alt+Shift+Super+K' }],
    [press('Digit5', '%', 'cs'), { kind: 'combo', combo: 'Ctrl+Shift+5' }],
    [press('ArrowLeft', 'ArrowLeft', 'a'), { kind: 'combo', combo: 'Alt+Left' }],
    [press('Escape', 'Escape', 'cw'), { kind: 'combo', combo: 'Ctrl+Super+Escape' }],
    [press('Comma', ',', 'c'), { kind: 'combo', combo: 'Ctrl+Comma' }],
    [press('Backquote', '`', 'ca'), { kind: 'combo', combo: 'Ctrl+Alt+Backquote' }],
    [press('F12', 'F12', 'c'), { kind: 'combo', combo: 'Ctrl+F12' }],
    [press('', 'Esc', 'ca'), { kind: 'combo', combo: 'Ctrl+Alt+Escape' }],
    [press('', '/', 'ca'), { kind: 'combo', combo: 'Ctrl+Alt+Slash' }],
    [press('ControlLeft', 'Control', 'c'), { kind: 'partial', text: 'Ctrl' }],
    [press('AltLeft', 'Alt', 'ca'), { kind: 'partial', text: 'Ctrl+Alt' }],
    [press('KeyA', 'a'), { kind: 'refused', combo: 'A', reason: 'noModifier' }],
    [press('KeyL', 'l', 'w'), { kind: 'refused', combo: 'Super+L', reason: 'system' }],
    [press('Delete', 'Delete', 'ca'), { kind: 'refused', combo: 'Ctrl+Alt+Delete', reason: 'system' }],
    [press('Tab', 'Tab', 'a'), { kind: 'refused', combo: 'Alt+Tab', reason: 'system' }],
    [press('Escape', 'Escape', 'cs'), { kind: 'refused', combo: 'Ctrl+Shift+Escape', reason: 'system' }],
    [press('F25', 'F25', 'c'), { kind: 'refused', combo: 'Ctrl+F25', reason: 'unsupported' }],
    [press('CapsLock', 'CapsLock', 'c'), { kind: 'refused', combo: 'Ctrl+CapsLock', reason: 'unsupported' }],
    [press('IntlBackslash', '<', 'c'), { kind: 'refused', combo: 'Ctrl+<', reason: 'unsupported' }],
    [press('MediaPlayPause', 'MediaPlayPause', 'a'), { kind: 'refused', combo: 'Alt+MediaPlayPause', reason: 'unsupported' }],
  ])('%j -> %j', (e, out) => expect(captureKey(e)).toEqual(out));

  it.each([
    ['Meta', 'MetaLeft', true],
    ['OS', 'OSRight', true],
    ['Unidentified', 'MetaRight', true],
    ['Super', '', true],
    ['Alt', 'AltLeft', false],
    ['l', 'KeyL', false],
  ])('the Super key: %s / %s -> %s', (key, code, yes) => expect(isSuperKey({ key, code })).toBe(yes));

  it('every key it names gives the combination the core parser is checked against (captured-combos.txt)', () => {
    const produced = CAPTURABLE_CODES.map((code) => {
      const c = captureKey(press(code, '', 'caws'));
      return c.kind === 'combo' ? c.combo : `${code}: ${c.kind}`;
    });
    expect(produced).toEqual(combosText.trim().split('\n'));
  });
});

describe('notification pause presets', () => {
  const at = (h: number, m = 0, s = 0) => new Date(2026, 11, 16, h, m, s);
  it.each([
    ['1h', at(10, 30), new Date(2026, 11, 16, 11, 30)],
    ['3d', at(10), new Date(at(10).getTime() + 3 * 86_400_000)],
    ['7d', at(10), new Date(at(10).getTime() + 7 * 86_400_000)],
    ['tomorrow', at(23, 59), new Date(2026, 11, 17, 8)],
    ['tomorrow', at(3), new Date(2026, 11, 16, 8)],
    ['tomorrow', at(4, 59, 59), new Date(2026, 11, 16, 8)],
    ['tomorrow', at(5), new Date(2026, 11, 17, 8)],
    ['tomorrow', new Date(2026, 11, 31, 22), new Date(2027, 0, 1, 8)],
    ['none', at(10), null],
  ] as const)('%s at %s ends %s', (preset, now, end) => expect(pauseEnd(preset, now)).toEqual(end));

  it('is stored in UTC with whole seconds; a stored pause that ended or lies beyond 169 hours is stale', () => {
    expect(pauseText(new Date(Date.UTC(2026, 11, 16, 1, 0, 0, 750)))).toBe('2026-12-16T01:00:00Z');
    expect(pauseText(null)).toBeNull();
    const now = Date.UTC(2026, 11, 16);
    expect(staleStoredPause(null, now)).toBe(false);
    expect(staleStoredPause('2026-12-16T01:00:00Z', now)).toBe(false);
    expect(staleStoredPause('2026-12-16T00:00:00Z', now)).toBe(true);
    expect(staleStoredPause('2026-12-23T01:00:00Z', now)).toBe(false);
    expect(staleStoredPause('2026-12-23T01:00:01Z', now)).toBe(true);
    expect(staleStoredPause('soon', now)).toBe(true);
  });
});

describe('install folder', () => {
  it.each([
    ['/opt/orvane', true],
    ['/home/an/Apps', true],
    ['/', true],
    ['//server/share', false],
    ['relative/dir', false],
    ['C:\\Program Files\\orvane', false],
    ['', false],
  ])('%j accepted: %s', (path, ok) => expect(isInstallDir(path)).toBe(ok));

  it('shows the free space in GB rounded down', () => expect(freeGB(4.99 * 2 ** 30)).toBe(4.9));
});

describe('page settings', () => {
  it('uses a stored value only when it has the default type; the language follows the browser', () => {
    const s = pageSettings({ 'quick.search_unpinned': 'yes', 'update.channel': 'beta', 'quick.hotkey': 5, 'storage.install_dir': '/srv/apps' }, 'vi-VN');
    expect(s['quick.search_unpinned']).toBe(true);
    expect(s['update.channel']).toBe('beta');
    expect(s['quick.hotkey']).toBe('Ctrl+Alt+Space');
    expect(s['storage.install_dir']).toBe('/srv/apps');
    expect(s['general.language']).toBe('vi');
    expect(pageSettings(null, 'de-DE')['general.language']).toBe('en');
    expect(pageSettings({ 'general.language': 'en' }, 'vi')['general.language']).toBe('en');
  });
});
