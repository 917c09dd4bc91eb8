// Checks made in the browser before a password change is sent; the current
// password is left for the server to judge. A problem names the field it is
// about ("new" or "confirm") and says what is wrong.
export function passwordChangeProblem(newPass, confirmNewPass) {
  if (confirmNewPass !== newPass)
    return { field: 'confirm', message: 'Password confirmation does not match the password.' };
  if (newPass === '') return { field: 'new', message: 'Please enter a new password' };
  // Blanks alone look like a password in the field but are the first guess.
  if (newPass.trim() === '')
    return { field: 'new', message: 'The new password must not be only blanks.' };
  return null;
}

// The field a refused password change is about, from the server's answer:
// the current password when it did not match, the new one when it was
// refused, none for the rest (a wait, a failure to save).
export function refusedField(status) {
  if (status === 403) return 'current';
  if (status === 400) return 'new';
  return null;
}

// Counts a wait down once a second: `onTick(secondsLeft)` at the start and
// at every second, down to 0. Returns a function that stops it early.
export function countDown(seconds, onTick, { setInterval: every = setInterval, clearInterval: stop = clearInterval } = {}) {
  let left = Math.max(0, Math.ceil(seconds));
  onTick(left);
  if (left === 0) return () => {};
  const timer = every(() => {
    left -= 1;
    onTick(left);
    if (left <= 0) stop(timer);
  }, 1000);
  return () => stop(timer);
}

// A server's "... try again in N seconds" with N replaced by what is left.
export function withSecondsLeft(message, left) {
  const text = String(message ?? '').trim();
  const unit = left === 1 ? 'second' : 'seconds';
  return /\d+ seconds?/.test(text) ? text.replace(/\d+ seconds?/, `${left} ${unit}`) : text;
}
