// Support and expiry marks of a license, against a warning window of 60 days.

export const WARNING_WINDOW_MS = 60 * 24 * 60 * 60 * 1000; // 5184000000

export function licenseMarks(license, now) {
  const msa = license.msa_date instanceof Date ? license.msa_date.getTime() : NaN;
  const exp = license.expiration instanceof Date ? license.expiration.getTime() : NaN;
  return {
    msaExpired: now > msa,
    // Past support dates fall inside the window as well.
    msaWarning: msa - now <= WARNING_WINDOW_MS,
    expiringSoon: !Number.isNaN(exp) && exp - now <= WARNING_WINDOW_MS,
  };
}
