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
    expect(readOfficeBlock(raw)).toEqual({ online, names, product });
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
