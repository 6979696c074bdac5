import { describe, it, expect } from 'vitest'
import { prerender } from '../scripts/prerender.js'

const PAGE = `<!DOCTYPE html>
<html><head><script type="module" src="/assets/index.js"></script></head>
<body><div id="app"></div></body></html>`

describe('built-in first screen', () => {
  it('fills the empty root with what the script mounts when only the theme is answered', async () => {
    const script = `
      const api = window.murrelix.core
      api.invoke('get_settings').then(() => { document.body.dataset.answered = 'yes' })
      api.invoke('detect_system_theme').then((theme) => requestAnimationFrame(() => setTimeout(() => {
        document.getElementById('app').innerHTML = '<div class="app"><p class="' + theme + '">Aufnahme starten</p><!----></div>'
      }, 0)))`
    const html = await prerender(PAGE, script)
    expect(html).toBe(PAGE.replace('<div id="app"></div>',
      '<div id="app"><div class="app"><p class="light">Aufnahme starten</p><!----></div></div>'))
  })

  it.each([
    ['a page without an empty root', PAGE.replace('<div id="app"></div>', '<div id="app">x</div>'), '', /no <div id="app">/],
    ['a script that fails', PAGE, 'throw new Error("kaputt")', /kaputt/],
    ['a script that mounts nothing', PAGE, '', /mounted nothing/],
  ])('fails the build for %s', async (_, page, script, error) => {
    await expect(prerender(page, script, { timeoutMs: 200 })).rejects.toThrow(error)
  })
})
