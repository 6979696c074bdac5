import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { i18n } from './i18n/index.js'
import { useAppStore } from './stores/app.js'

// Mounts the page into `target` once `fontsReady` settles. The store is made first, so its
// theme question, the page's first command, is on its way while the fonts decode: the content
// stays hidden until the theme is known (see main.css).
export function startPage(target, fontsReady) {
  const pinia = createPinia()
  const app = createApp(App).use(pinia).use(i18n)
  useAppStore(pinia)
  return fontsReady.then(() => {
    app.mount(target)
    return app
  })
}
