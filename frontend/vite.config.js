import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import { fileURLToPath } from 'node:url'
import precompileMessages from './scripts/precompile-messages.js'
import prerenderFirstScreen from './scripts/prerender.js'

const catalogue = fileURLToPath(new URL('./src/i18n/messages.js', import.meta.url))

export default defineConfig(({ command }) => ({
  plugins: [vue(), precompileMessages(catalogue), prerenderFirstScreen()],
  // The built page gets its messages as functions and so the library without its compiler;
  // the tests use the catalogue as written.
  resolve: command === 'build' ? { alias: { 'vue-i18n': 'vue-i18n/dist/vue-i18n.runtime.esm-bundler.js' } } : {},
  // The pages are served from the program's own scheme at its root.
  base: '/',
  define: {
    __VUE_OPTIONS_API__: false,
    __VUE_PROD_DEVTOOLS__: false,
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: false,
    __VUE_I18N_FULL_INSTALL__: true,
    __VUE_I18N_LEGACY_API__: false,
    __INTLIFY_PROD_DEVTOOLS__: false,
    __INTLIFY_JIT_COMPILATION__: true,
    __INTLIFY_DROP_MESSAGE_COMPILER__: command === 'build',
  },
  server: { port: 1422, strictPort: true, host: '127.0.0.1' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    target: 'es2020',
    // The font goes into the style sheet so that dist stays index.html, overlay.html,
    // favicon.png and one script and one style sheet under assets/.
    assetsInlineLimit: (file) => (file.endsWith('.woff2') ? true : undefined),
    modulePreload: false,
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.js', 'src/**/*.test.js'],
    restoreMocks: true,
    // Bounds, not expectations: a busy machine may take seconds to load a test's modules.
    testTimeout: 60000,
    hookTimeout: 60000,
  },
}))
