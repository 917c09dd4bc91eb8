// The license import history's actions and their texts.
export const ACTION_FAILED = Object.freeze({
  enable: 'Enable history item failed. Please reload the page.',
  disable: 'Disable history item failed. Please reload the page.',
  destroy: 'Destroy history item failed. Please reload the page.',
});

// The stored name of a file: uploads are stored as "<number>.lic". The
// listing adds the name an upload came under (uploaded_as) when the server's
// trail knows it; the stored name stays what actions and buttons are named
// by, since only it is unique.
export const fileLabel = (entry) => `${entry.name}.lic`;

// For each entry name, the labels of the other entries with the same bytes.
export function sameContent(list) {
  const byHash = new Map();
  for (const e of list) {
    if (!e.hash) continue;
    byHash.set(e.hash, [...(byHash.get(e.hash) ?? []), e]);
  }
  const result = new Map();
  for (const group of byHash.values()) {
    if (group.length < 2) continue;
    for (const e of group) result.set(e.name, group.filter((o) => o !== e).map(fileLabel));
  }
  return result;
}
