// Settings fixed when the interface is built. Each can be overridden with a
// VITE_* variable in the environment of `npm run build`.
const env = import.meta.env;

export const settings = Object.freeze({
  company: env.VITE_COMPANY || 'Brivex',
  companyUrl: env.VITE_COMPANY_URL || 'https://www.example.com',
  termsUrl: env.VITE_TERMS_URL || 'https://www.example.com/terms',
  noticeYear: env.VITE_NOTICE_YEAR || __KIVO_BUILD_YEAR__,
  portalUrl: env.VITE_PORTAL_URL || 'https://portal.example.com',
  supportEmail: env.VITE_SUPPORT_EMAIL || 'support@example.com',
  revision: __KIVO_REVISION__,
});
