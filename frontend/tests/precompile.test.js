// @vitest-environment node
import { describe, it, expect } from 'vitest'
import { mkdirSync, mkdtempSync, writeFileSync, rmSync } from 'node:fs'
import { join } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'
import { createI18n } from 'vue-i18n/dist/vue-i18n.runtime.esm-bundler.js'
import precompileMessages from '../scripts/precompile-messages.js'
import * as source from '../src/i18n/messages.js'

const catalogue = fileURLToPath(new URL('../src/i18n/messages.js', import.meta.url))

function flatten(tree, prefix = '') {
  return Object.entries(tree).flatMap(([k, v]) =>
    typeof v === 'object' ? flatten(v, prefix + k + '.') : [[prefix + k, v]],
  )
}

// The module the build puts in place of the catalogue, loaded as the page would load it.
async function compiledCatalogue(plugin) {
  const { code } = await plugin.transform('', catalogue)
  // Inside the project, where the test runner loads modules from.
  const cache = fileURLToPath(new URL('../node_modules/.cache/', import.meta.url))
  mkdirSync(cache, { recursive: true })
  const dir = mkdtempSync(join(cache, 'messages-'))
  try {
    writeFileSync(join(dir, 'messages.mjs'), code)
    return await import(/* @vite-ignore */ pathToFileURL(join(dir, 'messages.mjs')).href)
  } finally {
    rmSync(dir, { recursive: true, force: true })
  }
}

describe('messages compiled at build time', () => {
  it('give every text of the catalogue without a message compiler', async () => {
    const plugin = precompileMessages(catalogue)
    expect(plugin.apply).toBe('build')
    const compiled = await compiledCatalogue(plugin)
    expect(Object.keys(compiled).sort()).toEqual(Object.keys(source).sort())
    for (const locale of ['de', 'en']) {
      const leaves = flatten(compiled.default[locale])
      expect(leaves.map(([key]) => key)).toEqual(flatten(source[locale]).map(([key]) => key))
      expect(leaves.filter(([, message]) => typeof message !== 'function')).toEqual([])
    }
    const i18n = createI18n({ legacy: false, locale: 'de', fallbackLocale: 'en', messages: compiled.default })
    for (const locale of ['de', 'en']) {
      i18n.global.locale.value = locale
      for (const [key, text] of flatten(source[locale])) expect(i18n.global.t(key), key).toBe(text)
    }
  })

  it('leaves other modules alone', async () => {
    expect(await precompileMessages(catalogue).transform('export default 1', '/src/other.js')).toBeNull()
  })
})
