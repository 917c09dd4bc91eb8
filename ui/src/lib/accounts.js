// The rules of the Accounts view's forms and answers (a chunk of its own,
// with the view).
import { SHARED_ACCOUNT } from './roles.js';

// What a role adds, for the choice of a role.
export const ROLE_DESCRIPTION = Object.freeze({
  viewer: 'sees the status, history, usage and log',
  operator: 'also starts, stops and rereads the license server, uploads, enables and disables license files, reads the activity',
  admin: 'also deletes license files and manages the accounts',
});

const NAME = /^[A-Za-z0-9._-]{1,64}$/;

// What is wrong with a new account's name, or '' when nothing is.
export function nameProblem(name) {
  if (name === '') return 'Please enter a name for the account.';
  if (name.length > 64) return 'A name has at most 64 characters.';
  if (!NAME.test(name)) return 'A name has only letters A–Z and a–z, digits, ".", "_" and "-".';
  if (name === SHARED_ACCOUNT) return 'The name "admin" is the shared password\'s.';
  return '';
}

export const MIN_PASSWORD = 8;

// What is wrong with an account's new password and its repetition, with the
// field it is about ("password" or "confirm"), or null.
export function accountPasswordProblem(password, confirm) {
  if (password.trim() === '') return { field: 'password', message: 'The password must not be empty or only blanks.' };
  if ([...password].length < MIN_PASSWORD)
    return { field: 'password', message: `The password needs at least ${MIN_PASSWORD} characters.` };
  if (confirm !== password) return { field: 'confirm', message: 'Password confirmation does not match the password.' };
  return null;
}

// The server's own reason for a refused request, or what its status means
// for an account `name` when it gave none.
export function accountFailure(error, name) {
  const answer = error?.response;
  if (!answer) return 'The appliance did not answer; nothing was changed.';
  const said = typeof answer.data === 'string' ? answer.data.trim() : '';
  if (said) return said;
  if (answer.status === 409) return `The name "${name}" is in use.`;
  if (answer.status === 404) return `There is no account "${name}" any more.`;
  if (answer.status === 403) return 'This account may not manage the accounts.';
  return `The request failed (status ${answer.status}).`;
}

// The accounts as listed: the built-in one first, then by name.
export function sortAccounts(list) {
  if (!Array.isArray(list)) return [];
  return list
    .filter((a) => a && typeof a.name === 'string')
    .sort((a, b) => Number(Boolean(b.builtin)) - Number(Boolean(a.builtin)) || a.name.localeCompare(b.name));
}
