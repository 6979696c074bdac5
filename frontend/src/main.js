import { startPage } from './start.js'
import './styles/fonts.css'
import './styles/main.css'

// Mount once the embedded font is ready, so the page is laid out in it once: laid out before,
// every text would first be matched against all the system's fallback fonts.
function embeddedFontReady() {
  const fonts = typeof document !== 'undefined' ? document.fonts : undefined
  if (!fonts || typeof fonts.load !== 'function') return Promise.resolve()
  const weights = ['400', '500', '600', '700']
  return Promise.all(weights.map((weight) => fonts.load(`${weight} 16px Inter`))).catch(() => {})
}

startPage('#app', embeddedFontReady())
