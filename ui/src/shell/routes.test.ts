import { describe, expect, it } from 'vitest';
import { findRoute, guardRedirect, isSafeTarget, nextTarget, OPEN_ROUTES, pageTitle, ROUTES, routeFor, routeWith, startRoute } from './routes';

describe('route table', () => {
  it('has 27 rows with unique codes and paths, and finds routes with parameters', () => {
    expect(ROUTES).toHaveLength(27);
    expect(new Set(ROUTES.map((r) => r.code)).size).toBe(27);
    expect(new Set(ROUTES.map((r) => r.path)).size).toBe(27);
    expect(findRoute('/app/orvane-demo-notes')?.code).toBe('APPD');
    expect(findRoute('/app/')).toBeNull();
    expect(findRoute('/store/ai')?.code).toBe('AI');
    expect(findRoute('/nowhere')).toBeNull();
  });

  it('titles a page with its screen text and the product name', () => {
    expect(pageTitle('/updates')).toBe('Cập nhật · orvane');
    expect(pageTitle('/nowhere')).toBe('orvane');
  });
});

describe('sign-in guard', () => {
  it('lets open routes through and sends a guest elsewhere to sign-in with the encoded path and query', () => {
    for (const code of OPEN_ROUTES) {
      const r = ROUTES.find((x) => x.code === code)!;
      expect(guardRedirect(r.path, '', false)).toBeNull();
    }
    expect(guardRedirect('/app/a b', '?tab=x&y=1', false)).toBe('/signin?next=%2Fapp%2Fa%20b%3Ftab%3Dx%26y%3D1');
    expect(guardRedirect('/settings', '', true)).toBeNull();
    expect(guardRedirect('/nowhere', '', false)).toBeNull(); // unknown paths go to /main, guarded there
  });
});

describe('start route', () => {
  it.each<[Record<string, unknown> | null, boolean, string]>([
    [{ 'firstrun.done': true }, true, '/main'],
    [{ 'firstrun.done': true }, false, '/signin'],
    [{ 'firstrun.done': false }, true, '/welcome'],
    [{ 'firstrun.done': 'true' }, true, '/welcome'],
    [null, false, '/welcome'],
  ])('%j signed in %s goes to %s', (settings, signedIn, to) => {
    expect(startRoute(settings, signedIn)).toBe(to);
  });
});

describe('navigation targets from outside', () => {
  it.each<[unknown, boolean]>([
    ['/updates?app=x', true],
    ['/', true],
    ['//evil.example', false],
    ['/\\evil.example', false],
    ['/a\\b', false],
    ['https://evil.example', false],
    ['updates', false],
    ['/a\nb', false],
    [null, false],
    [42, false],
  ])('%j may be followed: %s', (target, ok) => {
    expect(isSafeTarget(target)).toBe(ok);
    expect(nextTarget(target as string)).toBe(ok ? target : '/main');
  });

  it('percent-encodes every value put into a route', () => {
    expect(routeWith('/updates', { app: 'a&b=c', error: undefined, n: 2 })).toBe('/updates?app=a%26b%3Dc&n=2');
    expect(routeFor('/app/', '../x?y')).toBe('/app/..%2Fx%3Fy');
  });
});
