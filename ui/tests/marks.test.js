import { describe, expect, test } from 'vitest';
import { WARNING_WINDOW_MS, licenseMarks } from '../src/lib/marks.js';

const DAY = 24 * 60 * 60 * 1000;
const NOW = Date.parse('2025-06-15T12:00:00Z');
const at = (days) => new Date(NOW + days * DAY);

describe('support and expiry marks', () => {
  test('the window is sixty days', () => {
    expect(WARNING_WINDOW_MS).toBe(5184000000);
  });

  test.each([
    ['support 61 days ahead', { msa_date: at(61) }, { msaExpired: false, msaWarning: false }],
    ['support 60 days ahead, on the edge', { msa_date: at(60) }, { msaExpired: false, msaWarning: true }],
    ['support 59 days ahead', { msa_date: at(59) }, { msaExpired: false, msaWarning: true }],
    ['support ended yesterday', { msa_date: at(-1) }, { msaExpired: true, msaWarning: true }],
    ['support ends this very moment', { msa_date: at(0) }, { msaExpired: false, msaWarning: true }],
    ['expiring in 61 days', { msa_date: at(400), expiration: at(61) }, { expiringSoon: false }],
    ['expiring in 59 days', { msa_date: at(400), expiration: at(59) }, { expiringSoon: true }],
    ['expired ten days ago', { msa_date: at(400), expiration: at(-10) }, { expiringSoon: true }],
    ['no expiration at all', { msa_date: at(400), permanent: true }, { expiringSoon: false }],
  ])('%s', (_name, license, expected) => {
    expect(licenseMarks(license, NOW)).toMatchObject(expected);
  });
});
