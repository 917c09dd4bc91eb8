import { describe, expect, test } from 'vitest';
import { formFromSettings, settingsFromForm } from '../src/lib/notifications.js';

const shown = {
  email: {
    server: 'relay.site.test',
    port: 587,
    security: 'starttls',
    user: 'kivo',
    password: true,
    from: 'kivo@site.test',
    to: ['a@site.test', 'b@site.test'],
  },
  webhooks: [
    { url: 'https://chat.test/hook', secret: true },
    { url: 'https://other.test/hook', secret: false },
  ],
  rules: { expiry_days: 30, support_days: 60, at_limit_minutes: 15, server_down_minutes: 1, report_problems: true, history_failing: true, guessing: false },
  repeat_hours: 24,
  ca_certificates: '',
};

describe('notification settings form', () => {
  test('sent back untouched, the settings keep their secrets and values', () => {
    // A secret that is not set goes back as null, which the server reads as none.
    const unset = { ...shown.webhooks[1], secret: null };
    expect(settingsFromForm(formFromSettings(shown))).toEqual({ ...shown, webhooks: [shown.webhooks[0], unset] });
  });

  test.each([
    ['a typed password replaces the one set', (f) => (f.email.password = 'new'), (s) => s.email.password, 'new'],
    ['recipients split on commas and blanks', (f) => (f.email.to = 'x@t.test,  y@t.test z@t.test'), (s) => s.email.to, ['x@t.test', 'y@t.test', 'z@t.test']],
    ['e-mail switched off is null', (f) => (f.emailOn = false), (s) => s.email, null],
    ['a webhook without an address is left out', (f) => f.webhooks.push({ url: ' ', secret: '', secretSet: false }), (s) => s.webhooks.length, 2],
    ['an emptied number takes the default', (f) => (f.rules.expiry_days = ''), (s) => s.rules.expiry_days, undefined],
    ['numbers typed as text are numbers', (f) => (f.rules.expiry_days = '14'), (s) => s.rules.expiry_days, 14],
  ])('%s', (_, change, pick, want) => {
    const form = formFromSettings(shown);
    change(form);
    expect(pick(settingsFromForm(form))).toEqual(want);
  });

  test('nothing set yet is an empty form with e-mail off', () => {
    const form = formFromSettings({ email: null, webhooks: [], rules: {}, repeat_hours: 24 });
    expect(form.emailOn).toBe(false);
    expect(settingsFromForm(form).email).toBeNull();
  });
});
