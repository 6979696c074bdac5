// @vitest-environment node
import { describe, it, expect } from 'vitest'
import { fileURLToPath } from 'node:url'
import { build } from 'vite'

const root = fileURLToPath(new URL('..', import.meta.url))

// The page's style sheet as the build writes it, kept in memory.
async function builtStyleSheet() {
  const result = await build({ root, logLevel: 'silent', build: { write: false } })
  const outputs = (Array.isArray(result) ? result : [result]).flatMap((r) => r.output)
  const sheets = outputs.filter((o) => o.type === 'asset' && o.fileName.endsWith('.css'))
  expect(sheets).toHaveLength(1)
  return String(sheets[0].source)
}

const count = (text, needle) => text.split(needle).length - 1

describe('built style sheet', () => {
  it('carries the settings pages\' shared rules once, ahead of the pages\' own rules', async () => {
    const css = await builtStyleSheet()
    for (const selector of ['.tab-content', '.setting-desc', '.progress-text', '.dict-empty']) {
      expect(count(css, selector), selector).toBe(1)
    }
    expect(css.indexOf('.settings-panel .dict-empty')).toBeLessThan(css.indexOf('.dict-add['))
  })
})
