import { ref } from 'vue'
import { invoke } from '../bridge.js'
import { errorText } from './text.js'
import { SHORT_TOAST_MS } from './toasts.js'

export const DONE_TO_IDLE_MS = 3000
export const ERROR_TO_IDLE_MS = 5000

// The program refuses a start without the chosen model's file before it shows or opens
// anything, so there is nothing for "OK" to end.
const MISSING_MODEL = /^Modell '.*' nicht gefunden\. Bitte zuerst herunterladen\.$/s

// The recording machine: idle, recording, transcribing, done, error.
export function createRecording({ settings, addToast }) {
  const recordingState = ref('idle')
  const recordingDuration = ref(0)
  // Whether the last dictation's text was pasted, as the program reported it; not the setting.
  const textPasted = ref(false)
  // While the shortcut field captures, the shortcut's event is the user trying out a chord.
  const capturingHotkey = ref(false)

  // Plain values, not state.
  let durationTimer = null
  // Bumped on every state change made by an action, so a delayed return to idle only
  // touches the very "done" or "error" it was scheduled for.
  let stateEpoch = 0
  // The running stop's paste report ("dictation-pasted" comes before its answer); null: none yet.
  let pasteReport = null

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

  function notePaste(sent) {
    pasteReport = sent === true
  }

  // "toggle-recording" from the shortcut or the tray.
  async function toggleFromEvent() {
    if (capturingHotkey.value) return
    await toggleRecording()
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
      setState(MISSING_MODEL.test(errorText(err)) ? 'idle' : 'error')
      stopDurationTimer()
      console.error('Fehler beim Starten der Aufnahme:', err)
      addToast(errorText(err), 'error')
    }
  }

  async function stopRecording() {
    stopDurationTimer()
    setState('transcribing')
    pasteReport = null
    try {
      await invoke('stop_recording')
    } catch (err) {
      const epoch = setState('error')
      console.error('Fehler bei der Transkription:', err)
      addToast(errorText(err), 'error')
      returnToIdleLater('error', epoch, ERROR_TO_IDLE_MS)
      return
    }
    textPasted.value = pasteReport === true
    const epoch = setState('done')
    addToast(textPasted.value ? 'Text wurde eingefügt' : 'Text in die Zwischenablage kopiert', 'success')
    returnToIdleLater('done', epoch, DONE_TO_IDLE_MS)
  }

  // A page loaded while the program records (after its web process ended) takes that
  // recording over, so the next toggle stops it and its text is delivered.
  async function takeOverRecording() {
    let recording
    try {
      recording = await invoke('is_recording')
    } catch (err) {
      console.error('Fehler beim Abfragen der Aufnahme:', err)
      return
    }
    if (recording === true && recordingState.value === 'idle') {
      setState('recording')
      recordingDuration.value = 0
      startDurationTimer()
    }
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

  return {
    recordingState,
    recordingDuration,
    textPasted,
    capturingHotkey,
    notePaste,
    toggleFromEvent,
    toggleRecording,
    startRecording,
    stopRecording,
    cancelRecording,
    takeOverRecording,
  }
}
