import { describe, expect, it } from 'vitest';
import { isLaunchArg, isLaunchId, parseDeepLink } from './links';

describe('launch links', () => {
  it('launches "app1" with a trailing "/" and only the file-name argument', () => {
    expect(parseDeepLink('orvane://launch/app1/?arg=-x&arg=report.pdf')).toEqual({
      kind: 'launch',
      url: 'orvane://launch/app1/?arg=-x&arg=report.pdf',
      appId: 'app1',
      args: ['report.pdf'],
    });
  });

  it.each([
    ['orvane://launch/App1', 'a capital letter'],
    ['orvane://launch/-app', 'a leading "-"'],
    ['orvane://launch/a..b', '".."'],
    ['orvane://launch/a%2F..%2Fb', 'an encoded path'],
    ['orvane://launch/' + 'a'.repeat(65), '65 characters'],
    ['orvane://launch/%E0%A4%A', 'bad percent-encoding'],
    ['orvane://launch/', 'no id'],
    ['https://launch/app1', 'another scheme'],
  ])('refuses %s (%s)', (url) => {
    expect(parseDeepLink(url).kind).toBe('invalid');
  });

  it('accepts decoded ids and keeps at most 16 valid arguments', () => {
    const many = Array.from({ length: 20 }, (_, i) => `arg=f${i}`).join('&');
    const link = parseDeepLink(`orvane://launch/a%2Eb?${many}`);
    expect(link).toMatchObject({ kind: 'launch', appId: 'a.b' });
    expect((link as { args: string[] }).args).toEqual(Array.from({ length: 16 }, (_, i) => `f${i}`));
    expect(isLaunchId('a'.repeat(64))).toBe(true);
  });

  it.each<[string, boolean]>([
    ['file.txt', true],
    ['-x', false],
    ['/etc/passwd', false],
    ['\\\\server\\share', false],
    ['\\x', false],
    ['', false],
    ['a'.repeat(1024), true],
    ['a'.repeat(1025), false],
  ])('argument %j is kept: %s', (arg, ok) => {
    expect(isLaunchArg(arg)).toBe(ok);
  });

  it('tells sign-in and reset links apart', () => {
    expect(parseDeepLink('orvane://auth/?code=c&state=s')).toMatchObject({ kind: 'auth' });
    expect(parseDeepLink('orvane://auth?code=c')).toMatchObject({ kind: 'auth' });
    expect(parseDeepLink('orvane://reset?token=t')).toMatchObject({ kind: 'reset' });
    expect(parseDeepLink('orvane://auth/extra?code=c').kind).toBe('invalid');
  });
});
