import { ref } from 'vue';
import { accountFailure, sortAccounts } from '../lib/accounts.js';
import { useMe, useSession, useViews } from './console.js';

// The Accounts view's state: the list, and the changes an administrator
// makes to it. Each change answers with '' when it was made (the list is
// then read again) or the reason it was not, for the form it was made in.
export function createAccounts({ api, loadFirst = api.fetchAccounts }) {
  const accounts = ref([]);
  const loading = ref(false);
  const failure = ref('');

  async function load(answer) {
    loading.value = true;
    try {
      accounts.value = sortAccounts((await answer)?.users);
      failure.value = '';
    } catch (error) {
      failure.value = `The accounts could not be read: ${accountFailure(error, '')}`;
    } finally {
      loading.value = false;
    }
  }

  async function change(name, request) {
    try {
      await request();
    } catch (error) {
      // A removed or renamed account is gone from the list too.
      if (error?.response?.status === 404) await load(api.fetchAccounts());
      return accountFailure(error, name);
    }
    await load(api.fetchAccounts());
    return '';
  }

  return {
    accounts,
    loading,
    failure,
    start: () => load(loadFirst()),
    add: (account) => change(account.name, () => api.addAccount(account)),
    setRole: (name, role) => change(name, () => api.changeAccount(name, { role })),
    setPassword: (name, password) => change(name, () => api.changeAccount(name, { password })),
    remove: (name) => change(name, () => api.removeAccount(name)),
  };
}

export function useAccounts() {
  const { api } = useSession();
  const { loadList } = useViews();
  return { ...createAccounts({ api, loadFirst: () => loadList('accounts') }), me: useMe() };
}
