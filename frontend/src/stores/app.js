import { defineStore } from 'pinia'
import { createToasts } from './toasts.js'
import { createSettings } from './settings.js'
import { createRecording } from './recording.js'
import { createDownloads } from './downloads.js'
import { createOllama } from './ollama.js'
import { createTheme } from './theme.js'

export { initialSettings } from './settings.js'
export { DONE_TO_IDLE_MS, ERROR_TO_IDLE_MS } from './recording.js'
export { TOAST_MS, SHORT_TOAST_MS } from './toasts.js'
export { quoted, errorText } from './text.js'
export { isSameOllamaModel } from './ollama.js'

// The parts' members side by side in one namespace. A name two parts give would leave one of
// them unreachable without a word, so it stops the store from being made at all.
export function joinParts(parts) {
  const joined = {}
  const owner = {}
  for (const [part, members] of Object.entries(parts)) {
    for (const name of Object.keys(members)) {
      if (name in joined) throw new Error(`store "app": ${name} of the part ${part} is already ${owner[name]}'s`)
      joined[name] = members[name]
      owner[name] = part
    }
  }
  return joined
}

// One store, put together from its parts: every member stays state of "app", so a change
// in any part is a change the store's subscribers see.
export const useAppStore = defineStore('app', () => {
  const toasts = createToasts()
  const settings = createSettings(toasts)
  const recording = createRecording({ settings: settings.settings, addToast: toasts.addToast })
  const downloads = createDownloads(toasts)
  const ollama = createOllama(toasts)
  // Last: its first question goes out as the store is made.
  const theme = createTheme(settings.settings)
  return joinParts({ settings, theme, recording, downloads, toasts, ollama })
})
