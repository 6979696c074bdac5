import { createPinia, setActivePinia } from 'pinia'
import { mount } from '@vue/test-utils'
import { i18n } from '../../../i18n/index.js'
import SettingsPanel from '../SettingsPanel.vue'
import { installFakeShell } from '../../../../tests/helpers/fakeShell.js'

// Replies of a small but complete program; tests override single commands.
export function defaultCommands() {
  return {
    list_audio_devices: () => [
      { id: 'alsa_input.usb', name: 'USB Mikrofon', is_default: false },
      { id: 'alsa_input.pci', name: 'Eingebautes Mikrofon', is_default: true },
    ],
    list_monitors: () => [{ id: 0, name: 'eDP-1', width: 1920, height: 1080, x: 0, y: 0 }],
    get_stats: () => ({ today_recordings: 2, total_duration_secs: 3660, total_recordings: 7, total_words: 41 }),
    get_history: () => ({ entries: [], next_id: 1 }),
    save_settings: () => null,
    detect_system_theme: () => 'light',
  }
}

// The panel's program: the one fake shell with the replies above.
export function fakeShell(overrides = {}) {
  return installFakeShell({ ...defaultCommands(), ...overrides })
}

export async function settle() {
  for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0))
}

// Mounts the panel the way the page does, with a fresh store and German texts.
export async function mountPanel(shell) {
  const pinia = createPinia()
  setActivePinia(pinia)
  i18n.global.locale.value = 'de'
  const wrapper = mount(SettingsPanel, { global: { plugins: [pinia, i18n] }, attachTo: document.body })
  await settle()
  return { wrapper, shell }
}

export async function openTab(wrapper, id) {
  await wrapper.find(`.tab[data-tab="${id}"]`).trigger('click')
  await settle()
}
