import { describe, expect, test } from 'vitest';
import { reportSubjects, startSubject } from './rules';

// The suite as a catalogue names it; none of these ids is known to the code.
const SUITE = ['q9-ink', 'q9-canvas', 'q9-wall', 'q9-reel'];

describe('report subjects', () => {
  test.each([
    ['the launcher, the suite from the catalogue, then the fixed ones', SUITE, null, ['launcher', ...SUITE, 'web-tools', 'cloud', 'credit', 'other']],
    ['an application the page was opened for keeps its place after the suite', SUITE, 'x7-tool', ['launcher', ...SUITE, 'x7-tool', 'web-tools', 'cloud', 'credit', 'other']],
    ['one of the suite is not repeated', SUITE, 'q9-wall', ['launcher', ...SUITE, 'web-tools', 'cloud', 'credit', 'other']],
    ['a fixed subject is not an application', SUITE, 'cloud', ['launcher', ...SUITE, 'web-tools', 'cloud', 'credit', 'other']],
    ['no catalogue yet: the wanted application still has its subject', [], 'q9-ink', ['launcher', 'q9-ink', 'web-tools', 'cloud', 'credit', 'other']],
    ['ids that are no application ids are left out', ['Bad Id', '../x', 'q9-ink'], 'UPPER', ['launcher', 'q9-ink', 'web-tools', 'cloud', 'credit', 'other']],
  ])('%s', (_case, suite, wanted, want) => {
    expect(reportSubjects(suite, wanted)).toEqual(want);
  });

  test.each([
    ['no parameter: the launcher', null, 'launcher'],
    ['an application id is kept, known or not', 'x7-tool', 'x7-tool'],
    ['a fixed subject', 'credit', 'credit'],
    ['anything else is "other"', 'Not An Id', 'other'],
  ])('the page opened with %s', (_case, wanted, want) => {
    expect(startSubject(reportSubjects([], wanted), wanted)).toBe(want);
  });
});
