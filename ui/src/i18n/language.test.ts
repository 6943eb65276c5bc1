import { beforeEach, describe, expect, it, vi } from 'vitest';

// Each case starts from a fresh page: only the default table loaded, no language applied yet.
async function freshPage() {
  vi.resetModules();
  const format = await import('./format');
  const language = await import('./language');
  return { ...format, ...language };
}

describe('choosing a language', () => {
  beforeEach(() => {
    vi.doUnmock('./en');
  });

  it('loads the other table only when it is chosen, then draws again in it', async () => {
    const page = await freshPage();
    expect(() => page.setLanguage('en')).toThrow(/"en" texts are not loaded/);
    const drawn: string[] = [];
    page.languageStore.subscribe((st) => drawn.push(st.lang));
    await page.applyLanguage('en');
    expect(page.t('signin.submit')).toBe('Sign in');
    expect(page.formatNumber(1234567)).toBe('1,234,567');
    expect(drawn).toEqual(['en']);
  });

  it('keeps the later of two choices made while a table loads', async () => {
    const page = await freshPage();
    const first = page.applyLanguage('en');
    const second = page.applyLanguage('vi');
    await Promise.all([first, second]);
    expect(page.language()).toBe('vi');
    expect(page.languageStore.getState().lang).toBe('vi');
    expect(page.t('signin.submit')).toBe('Đăng nhập');
  });

  it('stays in its language and says so when a table cannot be loaded', async () => {
    vi.doMock('./en', () => {
      throw new Error('script unavailable');
    });
    const page = await freshPage();
    await expect(page.applyLanguage('en')).rejects.toThrow();
    expect(page.language()).toBe('vi');
    expect(page.languageStore.getState().lang).toBe('vi');
  });

  it.each([
    ['a stored "en"', () => Promise.resolve({ 'general.language': 'en' }), 'en'],
    ['a stored "vi"', () => Promise.resolve({ 'general.language': 'vi' }), 'vi'],
    ['an unknown language', () => Promise.resolve({ 'general.language': 'fr' }), 'vi'],
    ['no setting', () => Promise.resolve({}), 'vi'],
    ['unreadable settings', () => Promise.resolve(null), 'vi'],
  ])('marks the page ready only once %s is in force', async (_what, settings, lang) => {
    const page = await freshPage();
    const seen: { lang: string; ready: boolean }[] = [];
    page.languageStore.subscribe((st) => seen.push({ lang: st.lang, ready: st.ready }));
    expect(page.languageStore.getState().ready).toBe(false);
    await page.applyStoredLanguage(settings());
    expect(page.languageStore.getState()).toEqual({ lang, ready: true });
    // Never ready in another language than the one the page ends in.
    expect(seen.filter((st) => st.ready).every((st) => st.lang === lang)).toBe(true);
  });
});
