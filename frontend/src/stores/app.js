import { ref, watch } from 'vue'
import { defineStore } from 'pinia'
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

export const DONE_TO_IDLE_MS = 3000
export const ERROR_TO_IDLE_MS = 5000
export const TOAST_MS = 4000
export const SHORT_TOAST_MS = 2000

export function quoted(name) {
  return `"${name}"`
}

export function errorText(err) {
  if (typeof err === 'string') return err
  if (err && typeof err.message === 'string') return err.message
  return String(err)
}

// A server model belongs to a catalogue name only as that exact name or with a tag after ":".
export function isSameOllamaModel(serverName, name) {
  return serverName === name || serverName.startsWith(name + ':')
}

export const useAppStore = defineStore('app', () => {
  const settings = ref(initialSettings())
  const recordingState = ref('idle')
  const recordingDuration = ref(0)
  const platform = ref('linux')
  const modelStatus = ref(null)
  const downloadProgress = ref(0)
  const downloadingModel = ref('')
  const toasts = ref([])
  const ollamaStatus = ref(null)
  const ollamaPulling = ref('')

  // Plain values, not state.
  let durationTimer = null
  let toastCounter = 0
  // Bumped on every state change made by an action, so a delayed return to idle only
  // touches the very "done" or "error" it was scheduled for.
  let stateEpoch = 0

  function setState(next) {
    recordingState.value = next
    stateEpoch += 1
    return stateEpoch
  }

  function returnToIdleLater(from, epoch, ms) {
    setTimeout(() => {
      if (recordingState.value === from && stateEpoch === epoch) setState('idle')
    }, ms)
  }

  function stopDurationTimer() {
    if (durationTimer !== null) {
      clearInterval(durationTimer)
      durationTimer = null
    }
  }

  // A tick can come late (WebKit slows the timers of hidden pages), so the count follows the
  // clock: whole seconds since the start, and at least one more than before.
  function startDurationTimer() {
    stopDurationTimer()
    const startedAt = Date.now()
    durationTimer = setInterval(() => {
      const elapsed = Math.floor((Date.now() - startedAt) / 1000)
      recordingDuration.value = Math.max(recordingDuration.value + 1, elapsed)
      if (recordingDuration.value >= settings.value.max_duration_secs) {
        stopRecording()
      }
    }, 1000)
  }

  function addToast(message, type, duration = TOAST_MS) {
    toastCounter += 1
    const id = toastCounter
    toasts.value.push({ id, message, type, duration })
    setTimeout(() => removeToast(id), duration)
    return id
  }

  function removeToast(id) {
    const index = toasts.value.findIndex((t) => t.id === id)
    if (index !== -1) toasts.value.splice(index, 1)
  }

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

  async function loadModelStatus() {
    try {
      modelStatus.value = await invoke('get_model_status')
    } catch (err) {
      console.error('Fehler beim Laden des Modell-Status:', err)
    }
  }

  async function downloadModel(name) {
    downloadProgress.value = 0
    downloadingModel.value = name
    try {
      await invoke('download_model', { modelName: name })
    } catch (err) {
      downloadingModel.value = ''
      downloadProgress.value = 0
      console.error('Fehler beim Herunterladen:', err)
      addToast('Fehler beim Herunterladen: ' + errorText(err), 'error')
      return
    }
    downloadingModel.value = ''
    downloadProgress.value = 0
    await loadModelStatus()
    addToast('Modell ' + quoted(name) + ' heruntergeladen', 'success')
  }

  async function deleteModel(name) {
    try {
      await invoke('delete_model', { modelName: name })
    } catch (err) {
      console.error('Fehler beim Löschen:', err)
      addToast('Fehler beim Löschen: ' + errorText(err), 'error')
      return
    }
    await loadModelStatus()
    addToast('Modell ' + quoted(name) + ' gelöscht', 'success')
  }

  async function checkOllamaStatus() {
    try {
      ollamaStatus.value = await invoke('check_ollama_status')
    } catch (err) {
      console.error('Fehler beim Prüfen des Ollama-Status:', err)
    }
  }

  async function pullOllamaModel(name) {
    const models = (ollamaStatus.value && ollamaStatus.value.models) || []
    const installedBefore = models.some((m) => isSameOllamaModel(m.name, name))
    ollamaPulling.value = name
    try {
      await invoke('pull_ollama_model', { modelName: name })
    } catch (err) {
      ollamaPulling.value = ''
      console.error('Fehler beim Herunterladen des Ollama-Modells:', err)
      addToast(errorText(err), 'error')
      return
    }
    ollamaPulling.value = ''
    await checkOllamaStatus()
    addToast(
      quoted(name) + (installedBefore ? ' ist auf dem neuesten Stand.' : ' wurde installiert und ist bereit.'),
      'success',
    )
  }

  async function deleteOllamaModel(name) {
    try {
      await invoke('delete_ollama_model', { modelName: name })
    } catch (err) {
      console.error('Fehler beim Deinstallieren:', err)
      addToast(errorText(err), 'error')
      return
    }
    await checkOllamaStatus()
    addToast('Ollama-Modell ' + quoted(name) + ' deinstalliert', 'success')
  }

  async function toggleRecording() {
    const state = recordingState.value
    if (state === 'recording') {
      await stopRecording()
    } else if (state === 'idle' || state === 'done' || state === 'error') {
      await startRecording()
    }
  }

  async function startRecording() {
    setState('recording')
    recordingDuration.value = 0
    startDurationTimer()
    try {
      await invoke('start_recording')
    } catch (err) {
      setState('error')
      stopDurationTimer()
      console.error('Fehler beim Starten der Aufnahme:', err)
      addToast(errorText(err), 'error')
    }
  }

  async function stopRecording() {
    stopDurationTimer()
    setState('transcribing')
    try {
      await invoke('stop_recording')
    } catch (err) {
      const epoch = setState('error')
      console.error('Fehler bei der Transkription:', err)
      addToast(errorText(err), 'error')
      returnToIdleLater('error', epoch, ERROR_TO_IDLE_MS)
      return
    }
    const epoch = setState('done')
    addToast(settings.value.auto_paste ? 'Text wurde eingefügt' : 'Text in die Zwischenablage kopiert', 'success')
    returnToIdleLater('done', epoch, DONE_TO_IDLE_MS)
  }

  async function cancelRecording() {
    stopDurationTimer()
    try {
      await invoke('cancel_recording')
    } catch (err) {
      console.error('Fehler beim Abbrechen:', err)
      setState('idle')
      return
    }
    setState('idle')
    addToast('Aufnahme abgebrochen', 'warning', SHORT_TOAST_MS)
  }

  // A slow detect_system_theme must not overwrite a theme chosen after it was asked.
  let themeRequest = 0

  async function applyTheme(theme) {
    const request = ++themeRequest
    let resolved = theme
    if (theme === 'system') {
      try {
        resolved = await invoke('detect_system_theme')
      } catch {
        const dark = typeof window.matchMedia === 'function' && window.matchMedia('(prefers-color-scheme: dark)').matches
        resolved = dark ? 'dark' : 'light'
      }
    }
    if (request === themeRequest) document.documentElement.setAttribute('data-theme', resolved)
  }

  // Settles once the first theme is written, from the desktop's answer or its fallback.
  const themeApplied = applyTheme(settings.value.theme)
  watch(() => settings.value.theme, (theme) => applyTheme(theme))

  return {
    settings,
    themeApplied,
    recordingState,
    recordingDuration,
    platform,
    modelStatus,
    downloadProgress,
    downloadingModel,
    toasts,
    ollamaStatus,
    ollamaPulling,
    loadSettings,
    saveSettings,
    loadModelStatus,
    downloadModel,
    deleteModel,
    checkOllamaStatus,
    pullOllamaModel,
    deleteOllamaModel,
    toggleRecording,
    startRecording,
    stopRecording,
    cancelRecording,
    addToast,
    removeToast,
    applyTheme,
  }
})
