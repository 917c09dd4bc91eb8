// What each role of an account may do, as the console offers it. The server
// decides every request on its own; the console only leaves out the controls
// that it would refuse, so nobody is offered a button that cannot work.

// Each role includes the ones before it.
export const ROLES = Object.freeze(['viewer', 'operator', 'admin']);

export const ROLE_TEXT = Object.freeze({
  viewer: 'Viewer',
  operator: 'Operator',
  admin: 'Administrator',
});

// The least role each control of the console needs.
const LEAST_ROLE = Object.freeze({
  read: 'viewer',
  ownPassword: 'viewer',
  start: 'operator',
  stop: 'operator',
  reread: 'operator',
  upload: 'operator',
  toggle: 'operator',
  activity: 'operator',
  retire: 'admin',
  accounts: 'admin',
  notifications: 'admin',
});

export const ACTIONS = Object.freeze(Object.keys(LEAST_ROLE));

// Whether `role` may use `action`. A role not known (yet, or one a later
// server adds) is offered what a viewer is: a control left out is found in
// the next answer, a control offered wrongly is only refused.
export function may(role, action) {
  const least = LEAST_ROLE[action];
  if (!least) return false;
  const rank = ROLES.indexOf(role);
  return ROLES.indexOf(least) <= (rank < 0 ? 0 : rank);
}

// The views a role needs more than reading for.
const VIEW_ACTION = Object.freeze({ activity: 'activity', accounts: 'accounts', notifications: 'notifications' });

export function mayOpen(role, view) {
  const action = VIEW_ACTION[view];
  return action ? may(role, action) : true;
}

// Said in place of a view the account cannot open (an address given by
// someone with more rights, say).
export function viewRefusal(role, view) {
  const who = ROLE_TEXT[role] ? `${ROLE_TEXT[role]} accounts` : 'This account';
  const what = {
    accounts: 'manage the accounts',
    notifications: 'manage the notifications',
  }[view] ?? 'read the activity trail';
  return `${who} cannot ${what}.`;
}

// The name of the account that the shared password signs in as.
export const SHARED_ACCOUNT = 'admin';
