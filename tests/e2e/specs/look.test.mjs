// The shared look across pages, in Chromium on the simulator against the stand-in service's own
// catalogue: the navigation stays in view on long pages, links and cards use the shared styles,
// and the office page's actions do not run into each other.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { EMAIL, openBrowser, openSignedIn, PASSWORD, stack, useStack } from '../harness.mjs';

const ACCENT = 'rgb(47, 91, 234)';

useStack();

test('pages keep the frame and the shared styles', async (t) => {
  const browser = await openSignedIn(stack, '/settings', { email: EMAIL, password: PASSWORD });
  t.after(() => browser.close());
  const { page } = browser;

  // A page longer than the window: scrolled to its end, the navigation is still in view.
  await page.locator('#settings-title').waitFor();
  const nav = await page.evaluate(() => {
    window.scrollTo(0, document.scrollingElement.scrollHeight);
    const r = document.querySelector('.side-nav').getBoundingClientRect();
    return { scrolled: window.scrollY > 0, top: r.top, bottom: r.bottom, height: window.innerHeight };
  });
  assert.ok(nav.scrolled, 'the settings page is longer than the window');
  assert.deepEqual([nav.top, nav.bottom <= nav.height], [0, true]);

  // Links use the accent colour, visited or not.
  await page.evaluate(() => (location.hash = '#/tool/pdf-merge'));
  const link = page.locator('.page a').first();
  await link.waitFor();
  assert.equal(await link.evaluate((a) => getComputedStyle(a).color), ACCENT);

  // A tool card reads as a card: its name is not an underlined link.
  await page.evaluate(() => (location.hash = '#/store?tab=tools'));
  const card = page.locator('.tool-card a.card-open').first();
  await card.waitFor();
  assert.equal(await card.evaluate((a) => getComputedStyle(a).textDecorationLine), 'none');

  // The offline switch and the download-all button keep a gap between them.
  await page.evaluate(() => (location.hash = '#/office'));
  await page.locator('.office .switch').waitFor();
  const gap = await page.evaluate(() => {
    const label = document.querySelector('.office .switch').getBoundingClientRect();
    const button = document.querySelector('.office .row-actions button').getBoundingClientRect();
    return button.left - label.right;
  });
  assert.ok(gap >= 4, `gap ${gap}px`);
});

test('fields side by side keep their labels on one line', async (t) => {
  const browser = await openBrowser(stack);
  t.after(() => browser.close());
  const { page } = browser;
  await page.goto(`${stack.origin}/#/signup`);
  await page.locator('select[name=country]').waitFor();
  const tops = await page.evaluate(() => [...document.querySelector('select[name=country]').closest('.row').children].map((l) => Math.round(l.getBoundingClientRect().top)));
  assert.equal(new Set(tops).size, 1, `label tops ${tops}`);
});
