import { Suspense } from 'react';
import { renderToString } from 'react-dom/server';
import { describe, expect, it, vi } from 'vitest';
import { preloadable } from './preloadable';

const Page = () => <p>the page</p>;

function shown(page: ReturnType<typeof preloadable>): string {
  return renderToString(
    <Suspense fallback={<p>waiting</p>}>
      <page.Component />
    </Suspense>,
  );
}

describe('preloadable', () => {
  it('renders on its first pass once its script was loaded ahead, and waits for it otherwise', async () => {
    const ahead = preloadable(() => Promise.resolve({ default: Page }));
    await ahead.load();
    expect(shown(ahead)).toContain('the page');

    const notAhead = preloadable(() => Promise.resolve({ default: Page }));
    expect(shown(notAhead)).toContain('waiting');
  });

  it('loads the script once for every caller', async () => {
    const loadScript = vi.fn(() => Promise.resolve({ default: Page }));
    const page = preloadable(loadScript);
    const [a, b] = await Promise.all([page.load(), page.load()]);
    expect(a).toBe(b);
    expect(shown(page)).toContain('the page');
    expect(loadScript).toHaveBeenCalledTimes(1);
  });

  it('tries a script that failed to load again on the next call', async () => {
    const loadScript = vi
      .fn<() => Promise<{ default: typeof Page }>>()
      .mockRejectedValueOnce(new Error('no script'))
      .mockResolvedValue({ default: Page });
    const page = preloadable(loadScript);
    await expect(page.load()).rejects.toThrow('no script');
    await page.load();
    expect(shown(page)).toContain('the page');
    expect(loadScript).toHaveBeenCalledTimes(2);
  });
});
