// The Notifications view's form and the settings object of the API, each
// way. Secrets come from the server only as "set or not": an empty secret
// field over a set secret sends `true`, which keeps it.

export const RULES = Object.freeze([
  { key: 'expiry_days', label: 'A license expires within', unit: 'days', kind: 'number' },
  { key: 'support_days', label: 'Support ends within', unit: 'days', kind: 'number' },
  { key: 'at_limit_minutes', label: 'Every seat of a product in use for', unit: 'minutes', kind: 'number' },
  { key: 'server_down_minutes', label: 'The license server down for', unit: 'minutes', kind: 'number' },
  { key: 'report_problems', label: 'The status report has new problems', kind: 'flag' },
  { key: 'history_failing', label: 'The usage history cannot be written', kind: 'flag' },
  { key: 'guessing', label: 'Passwords are being guessed', kind: 'flag' },
]);

export function formFromSettings(s = {}) {
  const e = s.email;
  return {
    emailOn: Boolean(e),
    email: {
      server: e?.server ?? '',
      port: e?.port ?? 587,
      security: e?.security ?? 'starttls',
      user: e?.user ?? '',
      password: '',
      passwordSet: e?.password === true,
      from: e?.from ?? '',
      to: (e?.to ?? []).join(', '),
    },
    webhooks: (s.webhooks ?? []).map((h) => ({ url: h.url, secret: '', secretSet: h.secret === true })),
    rules: { ...(s.rules ?? {}) },
    repeat_hours: s.repeat_hours ?? 24,
    ca_certificates: s.ca_certificates ?? '',
  };
}

const secret = (typed, set) => (typed !== '' ? typed : set ? true : null);
const number = (v) => (v === '' || v === null || v === undefined ? undefined : Number(v));

export function settingsFromForm(f) {
  const rules = {};
  for (const r of RULES) {
    const v = f.rules[r.key];
    rules[r.key] = r.kind === 'flag' ? Boolean(v) : number(v);
  }
  return {
    email: f.emailOn
      ? {
          server: f.email.server.trim(),
          port: number(f.email.port),
          security: f.email.security,
          user: f.email.user.trim(),
          password: secret(f.email.password, f.email.passwordSet),
          from: f.email.from.trim(),
          to: f.email.to
            .split(/[,\s]+/)
            .map((a) => a.trim())
            .filter(Boolean),
        }
      : null,
    webhooks: f.webhooks
      .filter((h) => h.url.trim() !== '')
      .map((h) => ({ url: h.url.trim(), secret: secret(h.secret, h.secretSet) })),
    rules,
    repeat_hours: number(f.repeat_hours),
    ca_certificates: f.ca_certificates,
  };
}
