// Texts that depend on values.

export function countNotificationText(delta) {
  if (delta === 0) return 'License count was unchanged.';
  const n = Math.abs(delta);
  const direction = delta > 0 ? 'increased' : 'decreased';
  return `License count ${direction} by ${n} ${n === 1 ? 'license' : 'licenses'}.`;
}

export function portsText(port, isvPort) {
  const p = Number(port) || 0;
  const isv = Number(isvPort) || 0;
  if (p + isv <= 0) return 'Service not running';
  return isv !== 0 ? `Active ports: ${p}/${isv}` : `Active ports: ${p}`;
}

export function displayedHostId(status) {
  return status && typeof status.hostid === 'string' && status.hostid !== ''
    ? status.hostid
    : 'unknown';
}
