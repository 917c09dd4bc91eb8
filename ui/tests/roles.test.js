import { describe, expect, test } from 'vitest';
import { accountFailure, accountPasswordProblem, nameProblem, sortAccounts } from '../src/lib/accounts.js';
import { ACTIONS, may, mayOpen, viewRefusal } from '../src/lib/roles.js';

// What the console offers each role; everything else it leaves out.
const OFFERED = {
  viewer: ['read', 'ownPassword'],
  operator: ['read', 'ownPassword', 'start', 'stop', 'reread', 'upload', 'toggle', 'activity'],
  admin: ACTIONS,
};

describe('what each role is offered', () => {
  test.each(Object.entries(OFFERED))('%s', (role, offered) => {
    const seen = ACTIONS.filter((action) => may(role, action));
    expect(seen).toEqual([...offered]);
  });

  test.each([
    ['an unknown role', 'auditor'],
    ['no role yet', ''],
    ['no answer', undefined],
  ])('%s is offered what a viewer is', (_name, role) => {
    expect(ACTIONS.filter((action) => may(role, action))).toEqual(OFFERED.viewer);
  });

  test('an action the console does not know is offered to nobody', () => {
    expect(may('admin', 'format-disk')).toBe(false);
  });

  test.each([
    ['viewer', 'activity', false],
    ['viewer', 'accounts', false],
    ['viewer', 'usage', true],
    ['viewer', 'history', true],
    ['operator', 'activity', true],
    ['operator', 'accounts', false],
    ['admin', 'accounts', true],
    ['admin', 'sign-in', true],
  ])('%s opens %s: %s', (role, view, open) => {
    expect(mayOpen(role, view)).toBe(open);
  });

  test.each([
    ['viewer', 'activity', 'Viewer accounts cannot read the activity trail.'],
    ['operator', 'accounts', 'Operator accounts cannot manage the accounts.'],
    ['', 'accounts', 'This account cannot manage the accounts.'],
  ])('a %s at the %s view is told why', (role, view, text) => {
    expect(viewRefusal(role, view)).toBe(text);
  });
});

describe('a new account in the browser', () => {
  test.each([
    ['alice', ''],
    ['a.b_c-9', ''],
    ['x'.repeat(64), ''],
    ['', 'Please enter a name'],
    ['x'.repeat(65), 'at most 64'],
    ['al ice', 'only letters'],
    ['ålice', 'only letters'],
    ['a/b', 'only letters'],
    ['admin', 'shared password'],
  ])('name %j', (name, problem) => {
    const found = nameProblem(name);
    if (problem) expect(found).toContain(problem);
    else expect(found).toBe('');
  });

  test.each([
    ['long enough', 'eight ch', 'eight ch', null],
    ['too short', 'seven c', 'seven c', 'password'],
    ['short in characters, long in bytes', 'ééééééé', 'ééééééé', 'password'],
    ['only blanks', '         ', '         ', 'password'],
    ['empty', '', '', 'password'],
    ['repeated wrongly', 'eight chars', 'eight chart', 'confirm'],
  ])('password %s', (_name, password, confirm, field) => {
    expect(accountPasswordProblem(password, confirm)?.field ?? null).toBe(field);
  });
});

describe('answers about accounts', () => {
  const refused = (status, data = '') => ({ response: { status, data } });
  test.each([
    ['the server says why', refused(400, 'role must be viewer, operator or admin\n'), 'role must be viewer, operator or admin'],
    ['a 403 in the server\'s words', refused(403, 'viewer accounts cannot manage accounts'), 'viewer accounts cannot manage accounts'],
    ['a name in use', refused(409), 'The name "bob" is in use.'],
    ['an account gone', refused(404), 'There is no account "bob" any more.'],
    ['no answer', new Error('Network Error'), 'The appliance did not answer; nothing was changed.'],
  ])('%s', (_name, error, text) => {
    expect(accountFailure(error, 'bob')).toBe(text);
  });

  test('the list has the shared password first, then the names in order, and drops what is no account', () => {
    const list = [{ name: 'zed' }, { name: 'admin', builtin: true }, null, { role: 'viewer' }, { name: 'amy' }];
    expect(sortAccounts(list).map((a) => a.name)).toEqual(['admin', 'amy', 'zed']);
    expect(sortAccounts('nonsense')).toEqual([]);
  });
});
