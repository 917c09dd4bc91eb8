// The license import history's actions and their texts.
export const DESTROY_CONFIRMATION =
  'Are you sure you want to delete this license file? There is no undo.';

export const ACTION_FAILED = Object.freeze({
  enable: 'Enable history item failed. Please reload the page.',
  disable: 'Disable history item failed. Please reload the page.',
  destroy: 'Destroy history item failed. Please reload the page.',
});
