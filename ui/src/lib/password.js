// Checks made in the browser before a password change is sent; the current
// password is left for the server to judge.
export function passwordChangeProblem(newPass, confirmNewPass) {
  if (confirmNewPass !== newPass) return 'Password confirmation does not match the password.';
  if (newPass === '') return 'Please enter a new password';
  return null;
}
