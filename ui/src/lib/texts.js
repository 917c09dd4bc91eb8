// Texts that depend on values.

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
