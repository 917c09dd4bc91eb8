import { describe, expect, test, vi } from 'vitest';
import { countDown, passwordChangeProblem, refusedField, withSecondsLeft } from '../src/lib/password.js';

describe('password change checks in the browser', () => {
  test.each([
    ['        ', '        ', 'new', 'The new password must not be only blanks.'],
    [' \t \n ', ' \t \n ', 'new', 'The new password must not be only blanks.'],
  ])('%j / %j is refused at the %s field', (fresh, confirm, field, message) => {
    expect(passwordChangeProblem(fresh, confirm)).toEqual({ field, message });
  });

  test('a password with blanks inside, and a short one, are left to the server', () => {
    expect(passwordChangeProblem(' a b ', ' a b ')).toBeNull();
    expect(passwordChangeProblem('x', 'x')).toBeNull();
  });

  test.each([
    [403, 'current'],
    [400, 'new'],
    [429, null],
    [500, null],
  ])('a %i refusal marks the %s field', (status, field) => {
    expect(refusedField(status)).toBe(field);
  });
});

describe('waits the server asks for', () => {
  test.each([
    ['too many failed logins, try again in 37 seconds', 5, 'too many failed logins, try again in 5 seconds'],
    ['too many failed logins, try again in 2 seconds\n', 1, 'too many failed logins, try again in 1 second'],
    ['no number here', 3, 'no number here'],
  ])('%j with %i left', (message, left, shown) => {
    expect(withSecondsLeft(message, left)).toBe(shown);
  });

  test('counts down once a second to zero, then stops', () => {
    vi.useFakeTimers();
    try {
      const ticks = [];
      countDown(3, (left) => ticks.push(left));
      expect(ticks).toEqual([3]);
      vi.advanceTimersByTime(1000);
      expect(ticks).toEqual([3, 2]);
      vi.advanceTimersByTime(5000);
      expect(ticks).toEqual([3, 2, 1, 0]);
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });

  test('stopped early, it ticks no more', () => {
    vi.useFakeTimers();
    try {
      const ticks = [];
      const stop = countDown(10, (left) => ticks.push(left));
      vi.advanceTimersByTime(2000);
      stop();
      vi.advanceTimersByTime(10000);
      expect(ticks).toEqual([10, 9, 8]);
    } finally {
      vi.useRealTimers();
    }
  });
});
