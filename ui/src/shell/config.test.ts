import { describe, expect, it } from 'vitest';
import { BUILD, serviceBaseFor } from './config';

const bridge = (extra: Record<string, unknown>) => ({
  __orvane: { version: 1, invoke: () => Promise.resolve(null), listen: () => Promise.resolve(() => {}), ...extra },
});

describe('the web service the page talks to', () => {
  it.each([
    ['the core\'s address handed over by the shell', bridge({ serviceBase: 'https://127.0.0.1:8765' }), 'https://127.0.0.1:8765'],
    ['the build\'s address in a plain browser', {}, BUILD.apiBase],
    ['the build\'s address from a shell that hands none over', bridge({}), BUILD.apiBase],
    ['the build\'s address for an empty one', bridge({ serviceBase: '' }), BUILD.apiBase],
    ['the build\'s address when it is no text', bridge({ serviceBase: 42 }), BUILD.apiBase],
    ['nothing from a page object that is no bridge', { __orvane: { serviceBase: 'https://evil.example' } }, BUILD.apiBase],
  ])('%s', (_name, global, want) => {
    expect(serviceBaseFor(global)).toBe(want);
  });
});
