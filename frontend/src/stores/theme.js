import { watch } from 'vue'
import { invoke } from '../bridge.js'

export function createTheme(settings) {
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

  return { themeApplied, applyTheme }
}
