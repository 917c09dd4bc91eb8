import { describe, expect, test } from 'vitest';
import { displayedHostId, portsText } from '../src/lib/texts.js';
import { passwordChangeProblem } from '../src/lib/password.js';

describe('texts', () => {
  test.each([
    [5053, 5054, 'Active ports: 5053/5054'],
    [5053, 0, 'Active ports: 5053'],
    [0, 5054, 'Active ports: 0/5054'],
    [0, 0, 'Service not running'],
    [undefined, undefined, 'Service not running'],
  ])('port indicator for %s and %s', (port, isv, text) => {
    expect(portsText(port, isv)).toBe(text);
  });

  test.each([
    [null, 'unknown'],
    [{ hostid: '' }, 'unknown'],
    [{ hostid: '0a1b2c3d4e5f' }, '0a1b2c3d4e5f'],
  ])('displayed host ID of %o', (status, text) => {
    expect(displayedHostId(status)).toBe(text);
  });

  test.each([
    ['new', '', { field: 'confirm', message: 'Password confirmation does not match the password.' }],
    ['', '', { field: 'new', message: 'Please enter a new password' }],
    ['new', 'new', null],
  ])('password change check of %j / %j', (newPass, confirm, problem) => {
    expect(passwordChangeProblem(newPass, confirm)).toEqual(problem);
  });
});
