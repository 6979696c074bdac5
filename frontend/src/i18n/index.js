import { createI18n } from 'vue-i18n'
import messages from './messages.js'

// One global locale for the whole page; a code without a catalogue falls back to English.
export const i18n = createI18n({
  legacy: false,
  globalInjection: true,
  locale: 'de',
  fallbackLocale: 'en',
  messages,
  missingWarn: false,
  fallbackWarn: false,
})

export function setLocale(code) {
  i18n.global.locale.value = code
}

// The language of the texts shown for a locale: its own where the catalogue has it, else the fallback.
export function documentLanguage(code) {
  return Object.hasOwn(messages, code) ? code : 'en'
}
