import { describe, expect, it } from 'vitest';
import { OFFICE_SUFFIXES, readOfficeBlock } from './office';

describe('the catalogue office block', () => {
  const builtIn = { docs: 'Docs', sheets: 'Sheets', slides: 'Slides', pdf: 'PDF', markdown: 'Markdown', html: 'HTML' };

  it.each([
    ['missing', undefined, null, builtIn, 'quillon'],
    ['not an object', 'office', null, builtIn, 'quillon'],
    [
      'names, address and product from the catalogue',
      { online: 'https://office.example/', apps: [{ suffix: 'docs', name: 'Văn bản' }, { suffix: 'pdf', name: 'Trình đọc PDF' }], meta: { name: 'Q Office' } },
      'https://office.example/',
      { ...builtIn, docs: 'Văn bản', pdf: 'Trình đọc PDF' },
      'Q Office',
    ],
    [
      'bad entries, unknown suffixes and a plain-http address are ignored',
      { online: 'http://office.example/', apps: [null, 'docs', { suffix: 'docs', name: 3 }, { suffix: 'sheets', name: '  ' }, { suffix: 'video', name: 'Video' }], meta: { name: 7 } },
      null,
      builtIn,
      'quillon',
    ],
    ['the older names map is not read', { online: 'https://office.example', names: { docs: 'Văn bản' } }, 'https://office.example', builtIn, 'quillon'],
  ])('%s', (_case, raw, online, names, product) => {
    const block = readOfficeBlock(raw);
    expect({ online: block.online, names: block.names, product: block.product }).toEqual({ online, names, product });
  });

  it('marks, colours and short texts: the catalogue\'s when usable, else the built-in ones', () => {
    const block = readOfficeBlock({
      apps: [
        { suffix: 'docs', name: 'Văn bản', icon: 'V', color: '#123456', summary: 'Soạn văn bản.' },
        { suffix: 'sheets', icon: 'too long', color: 'red', summary: '  ' },
      ],
    });
    expect(block.apps.docs).toEqual({ name: 'Văn bản', icon: 'V', color: '#123456', summary: 'Soạn văn bản.' });
    const fallback = readOfficeBlock(undefined).apps.sheets;
    expect(block.apps.sheets).toEqual(fallback);
    expect(fallback.summary).toBeUndefined();
    expect(Array.from(fallback.icon).length).toBeLessThanOrEqual(2);
    expect(fallback.color).toMatch(/^#[0-9a-f]{6}$/);
  });

  it('reads the office block the stand-in service serves', async () => {
    const path = new URL('../../../tools/devservice/lib/catalog.js', import.meta.url).href;
    const { defaultCatalog } = (await import(/* @vite-ignore */ path)) as { defaultCatalog: () => { office: { apps: { suffix: string; name: string }[] } } };
    const served = defaultCatalog().office;
    served.apps = served.apps.map((a) => ({ ...a, name: `${a.name} (served)` }));
    const block = readOfficeBlock(served);
    expect(block.online).not.toBeNull();
    expect(OFFICE_SUFFIXES.map((s) => block.names[s].endsWith('(served)'))).toEqual(OFFICE_SUFFIXES.map(() => true));
  });
});
