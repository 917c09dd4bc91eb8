import { describe, expect, test } from 'vitest';
import { heldFor } from '../src/lib/when.js';

const MINUTE = 60 * 1000;
const DAY = 24 * 60 * MINUTE;
const NOW = Date.parse('2025-06-15T12:00:00Z');

describe('time held', () => {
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
