import { describe, expect, test } from 'vitest';
import { heldFor, relativeDate } from '../src/lib/when.js';

const MINUTE = 60 * 1000;
const DAY = 24 * 60 * MINUTE;
const NOW = Date.parse('2025-06-15T12:00:00Z');

describe('dates relative to now', () => {
  test.each([
    [12 * DAY, 'in 12 days'],
    [1 * DAY, 'tomorrow'],
    [-1 * DAY, 'yesterday'],
    [0, 'today'],
    [44 * DAY, 'in 44 days'],
    [92 * DAY, 'in 3 months'],
    [-200 * DAY, '7 months ago'],
    [-730 * DAY, '2 years ago'],
    [3 * 365 * DAY, 'in 3 years'],
  ])('%i ms from now', (offset, text) => {
    expect(relativeDate(new Date(NOW + offset), NOW, 'en')).toBe(text);
  });

  test('no date, no text', () => {
    expect(relativeDate(undefined, NOW, 'en')).toBe('');
    expect(relativeDate(new Date('nonsense'), NOW, 'en')).toBe('');
  });

  test.each([
    [-30 * 1000, 'since less than 1 min'],
    [-15 * MINUTE, 'since 15 min'],
    [-125 * MINUTE, 'since 2 h'],
    [-3 * DAY - 5 * MINUTE, 'since 3 d'],
    // A checkout clock slightly ahead of the browser's.
    [2 * MINUTE, 'since less than 1 min'],
  ])('checked out %i ms from now', (offset, text) => {
    expect(heldFor(new Date(NOW + offset), NOW)).toBe(text);
  });
});
