import { ref } from 'vue'
import { defineStore } from 'pinia'
import { invoke, listen } from '../bridge.js'
import { useAppStore } from './app.js'
import { errorText } from './text.js'
import { SHORT_TOAST_MS } from './toasts.js'
import { addWord } from '../lib/dictionary.js'
import { lastTranscription } from '../lib/format.js'

function emptyStats() {
  return { total_recordings: 0, today_recordings: 0, total_words: 0, total_duration_secs: 0 }
}

// What the settings panel's pages show besides the settings. A store of its own: the dashboard
// reloads on every change of "app", and these lists change on their own.
export const usePanelStore = defineStore('panel', () => {
  const app = useAppStore()
  const devices = ref([])
  const monitors = ref([])
  const pullProgress = ref(0)
  const dictionary = ref({ words: [] })
  const history = ref({ entries: [] })
  const stats = ref(emptyStats())
  const lastText = ref(null)

  function reportFailure(lead, error) {
    console.error(lead, error)
    app.addToast(errorText(error), 'error')
  }

  // The panel's start: each step awaits the one before, the first failure ends it.
  async function start() {
    try {
      devices.value = await invoke('list_audio_devices')
      monitors.value = await invoke('list_monitors')
      await listen('ollama-pull-progress', (event) => {
        pullProgress.value = event.payload
      })
    } catch (e) {
      console.error('Fehler beim Start der Einstellungen:', e)
    }
  }

  // The panel's own loads fail quietly: the lists keep what they had.
  async function loadDevices() {
    try {
      devices.value = await invoke('list_audio_devices')
    } catch (e) {
      console.error('Fehler beim Laden der Eingabegeräte:', e)
    }
  }

  async function loadDictionary() {
    try {
      dictionary.value = await invoke('get_dictionary')
    } catch (e) {
      console.error('Fehler beim Laden des Wörterbuchs:', e)
    }
  }

  async function loadHistory() {
    try {
      history.value = await invoke('get_history')
    } catch (e) {
      console.error('Fehler beim Laden des Verlaufs:', e)
    }
  }

  async function saveDictionary() {
    try {
      await invoke('save_dictionary', { dict: { ...dictionary.value, words: [...dictionary.value.words] } })
    } catch (e) {
      reportFailure('Fehler beim Speichern des Wörterbuchs:', e)
    }
  }

  // False when the word is blank or already listed: the input then stays as it is.
  function addDictionaryWord(input) {
    const words = addWord(dictionary.value.words, input)
    if (!words) return false
    dictionary.value.words = words
    saveDictionary()
    return true
  }

  function removeDictionaryWord(index) {
    dictionary.value.words = dictionary.value.words.filter((_, i) => i !== index)
    saveDictionary()
  }

  async function deleteHistoryEntry(id) {
    try {
      await invoke('delete_history_entry', { id })
    } catch (e) {
      reportFailure('Fehler beim Löschen des Eintrags:', e)
      return
    }
    await loadHistory()
  }

  async function clearHistory() {
    try {
      await invoke('clear_history')
    } catch (e) {
      reportFailure('Fehler beim Löschen des Verlaufs:', e)
      return
    }
    history.value = { ...history.value, entries: [] }
    app.addToast('Verlauf gelöscht', 'success', SHORT_TOAST_MS)
  }

  // A dashboard shown anew starts from nothing, as the figures may be long out of date.
  function resetDashboard() {
    stats.value = emptyStats()
    lastText.value = null
  }

  async function loadDashboard() {
    try {
      stats.value = await invoke('get_stats')
      const found = lastTranscription(await invoke('get_history'))
      if (found) lastText.value = found
    } catch (e) {
      // The figures simply stay as they were.
      console.error('Fehler beim Laden des Dashboards:', e)
    }
  }

  return {
    devices,
    monitors,
    pullProgress,
    dictionary,
    history,
    stats,
    lastText,
    start,
    loadDevices,
    loadDictionary,
    loadHistory,
    addDictionaryWord,
    removeDictionaryWord,
    deleteHistoryEntry,
    clearHistory,
    resetDashboard,
    loadDashboard,
  }
})
