import { describe, it, expect, afterEach, vi } from 'vitest'
import { h } from 'vue'
import { installFakeShell, deferred, flush } from './helpers/fakeShell.js'

vi.mock('../src/App.vue', () => ({ default: { name: 'App', render: () => h('p', { class: 'mounted' }, 'App') } }))

afterEach(() => {
  delete document.fonts
  document.body.innerHTML = ''
  document.documentElement.classList.remove('ready')
  vi.resetModules()
})

async function startPage() {
  document.body.innerHTML = '<div id="app"></div>'
  await import('../src/main.js')
  await flush()
}

describe('page start-up', () => {
  it('mounts once every weight of the embedded font is loaded', async () => {
    installFakeShell()
    const loading = deferred()
    const load = vi.fn(() => loading.promise)
    document.fonts = { load }
    await startPage()
    expect(load.mock.calls.map(([font]) => font)).toEqual(['400 16px Inter', '500 16px Inter', '600 16px Inter', '700 16px Inter'])
    expect(document.querySelector('.mounted')).toBeNull()
    loading.resolve([])
    await vi.waitFor(() => expect(document.querySelector('.mounted')).not.toBeNull(), { timeout: 30000 })
  })

  it.each([
    ['a font that fails to load', () => ({ load: () => Promise.reject(new Error('kaputt')) })],
    ['no font interface', () => undefined],
  ])('mounts all the same with %s', async (_, fonts) => {
    installFakeShell()
    if (fonts()) document.fonts = fonts()
    await startPage()
    await vi.waitFor(() => expect(document.querySelector('.mounted')).not.toBeNull(), { timeout: 30000 })
  })
})
