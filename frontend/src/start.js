import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { i18n } from './i18n/index.js'
import { useAppStore } from './stores/app.js'

// Without an answer on the theme the page shows after this all the same (in the light colours).
export const THEME_WAIT_MS = 1000
// A hidden view draws no frames; the application then mounts after this.
const FRAME_WAIT_MS = 200

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

function afterNextFrame() {
  const frame = new Promise((resolve) => {
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => setTimeout(resolve, 0))
  })
  return Promise.race([frame, wait(FRAME_WAIT_MS)])
}

// The page comes with a copy of its first screen (put in when it is built), kept out of layout
// until the root element has the class `ready`: laid out before the embedded font is ready, every
// text would first be matched against all the system's fallback fonts, and before the theme is
// known a dark desktop would see a light frame. The store is made first, so its theme question,
// the page's first command, is on its way while the fonts decode. The application mounts over the
// copy only once that has been drawn, so its set-up does not hold up the first frame.
export function startPage(target, fontsReady) {
  const pinia = createPinia()
  const app = createApp(App).use(pinia).use(i18n)
  const store = useAppStore(pinia)
  const themeKnown = Promise.race([store.themeApplied, wait(THEME_WAIT_MS)])
  return Promise.all([fontsReady, themeKnown])
    .then(() => {
      document.documentElement.classList.add('ready')
      return afterNextFrame()
    })
    .then(() => {
      app.mount(target)
      return app
    })
}
