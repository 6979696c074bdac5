import { startPage } from './start.js'
import './styles/fonts.css'
import './styles/main.css'

// Ready once every weight of the embedded font has been decoded (see start.js).
function embeddedFontReady() {
  const fonts = typeof document !== 'undefined' ? document.fonts : undefined
  if (!fonts || typeof fonts.load !== 'function') return Promise.resolve()
  const weights = ['400', '500', '600', '700']
  return Promise.all(weights.map((weight) => fonts.load(`${weight} 16px Inter`))).catch(() => {})
}

startPage('#app', embeddedFontReady())
