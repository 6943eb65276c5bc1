import { describe, expect, it } from 'vitest';
import { aiUserKey, fnv1a, pluginCompatible, readAiBlock, searchAi, siblingTools } from './store';

describe('AI block', () => {
  const raw = {
    source: 'https://ai.example',
    categories: [
      { id: 'b', name: 'Hình ảnh', path: '/image', order: 2, items: [{ id: 'img', name: 'Tạo ảnh', path: '/image/create' }, { name: 'no path' }] },
      { id: 'a', name: 'Viết', path: '/write', order: 1, items: [{ id: 'sum', name: 'Tóm tắt', summary: 'Rút gọn đoạn văn', path: '/write/sum' }] },
      { id: 'c', name: 'Không thứ tự', path: '/c', items: [] },
      { id: 'bad', name: 'Bad', path: 'relative', items: [] },
    ],
  };

  it('keeps valid categories and items, sorted by order then as listed', () => {
    const block = readAiBlock(raw)!;
    expect(block.source).toBe('https://ai.example');
    expect(block.categories.map((c) => c.id)).toEqual(['a', 'b', 'c']);
    expect(block.categories[1]!.items.map((i) => i.id)).toEqual(['img']);
  });

  it.each([
    ['http://ai.example'],
    ['https://ai.example/path'],
    ['not a url'],
  ])('refuses the source %s', (source) => {
    expect(readAiBlock({ ...raw, source })).toBeNull();
  });

  it('searches folded names, summaries and category names with every word', () => {
    const block = readAiBlock(raw)!;
    expect(searchAi(block, 'tom').map((r) => r.item.id)).toEqual(['sum']);
    expect(searchAi(block, 'RUT gon').map((r) => r.item.id)).toEqual(['sum']);
    expect(searchAi(block, 'hinh anh tao').map((r) => r.item.id)).toEqual(['img']);
    expect(searchAi(block, 'viet xyz')).toEqual([]);
  });

  it('keys recent tools by the FNV-1a hash of the user id', () => {
    expect(fnv1a('')).toBe('811c9dc5');
    expect(fnv1a('a')).toBe('e40c292c');
    expect(aiUserKey('a')).toBe('ue40c292c');
    expect(aiUserKey(null)).toBe('anon');
  });
});

describe('tools and plugins', () => {
  const tools = [
    { id: 't1', name: 'A', group: 'g', subgroup: 'x' },
    { id: 't2', name: 'B', group: 'g', subgroup: 'y' },
    { id: 't3', name: 'C', group: 'g', subgroup: 'x' },
    { id: 't4', name: 'D', group: 'h', subgroup: 'x' },
    { id: 't5', name: 'E', group: 'g' },
  ];
  it('takes up to two siblings of the group, the same subgroup first', () => {
    expect(siblingTools(tools, tools[1]!).map((x) => x.id)).toEqual(['t1', 't3']);
    expect(siblingTools(tools, tools[0]!).map((x) => x.id)).toEqual(['t3', 't2']);
  });

  it.each([
    ['1.1.0', '1.0.0', false],
    ['1.1.0', '1.1.0', true],
    [undefined, '0.1', true],
    ['1.0.0', undefined, false],
  ])('a plugin needing %s on a host at %s is compatible: %s', (min, host, want) => {
    expect(pluginCompatible(min, host)).toBe(want);
  });
});
