import { ref } from 'vue'
import { invoke } from '../bridge.js'

// The page's copy of the settings until get_settings answers. Same as the program's
// defaults except the hotkey.
export function initialSettings() {
  return {
    model: 'base',
    language: 'de',
    hotkey: 'super+shift+s',
    ui_language: 'de',
    theme: 'system',
    max_duration_secs: 300,
    auto_paste: true,
    ollama_enabled: false,
    ollama_model: 'llama3.2',
    tone_filter: false,
    audio_device: '',
    overlay_monitor: -1,
  }
}

export function createSettings({ addToast }) {
  const settings = ref(initialSettings())
  const platform = ref('linux')

  async function loadSettings() {
    try {
      settings.value = await invoke('get_settings')
      platform.value = await invoke('get_platform')
    } catch (err) {
      console.error('Fehler beim Laden der Einstellungen:', err)
    }
  }

  async function saveSettings() {
    try {
      await invoke('save_settings', { newSettings: settings.value })
    } catch (err) {
      console.error('Fehler beim Speichern der Einstellungen:', err)
      addToast('Fehler beim Speichern der Einstellungen', 'error')
    }
  }

  return { settings, platform, loadSettings, saveSettings }
}
