import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { h } from 'vue'
import { installFakeShell, deferred, flush } from './helpers/fakeShell.js'

vi.mock('../src/components/settings/SettingsPanel.vue', () => ({
  default: { name: 'SettingsPanel', render: () => h('div', { class: 'settings-panel' }) },
}))

const { startPage, THEME_WAIT_MS } = await import('../src/start.js')

let shell
let root
let app
const COPY = '<div class="app built-in">Aufnahme starten</div>'
const ready = () => document.documentElement.classList.contains('ready')

function fakeShell(theme) {
  shell = installFakeShell({
    detect_system_theme: theme,
    get_settings: () => ({}),
    get_platform: () => 'linux',
    get_model_status: () => ({ current_model: 'base', is_downloaded: false, available_models: [] }),
  })
}

beforeEach(() => {
  root = document.createElement('div')
  root.innerHTML = COPY
  document.body.appendChild(root)
})

afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  app?.unmount()
  app = undefined
  root.remove()
  delete window.murrelix
  document.documentElement.removeAttribute('data-theme')
  document.documentElement.classList.remove('ready')
})

describe('page start', () => {
  it('asks for the theme while the fonts load, shows the built-in screen once both are in and mounts over it after that frame', async () => {
    fakeShell(() => 'dark')
    const fonts = deferred()
    const started = startPage(root, fonts.promise)
    await flush()
    expect(shell.names()).toEqual(['detect_system_theme'])
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark')
    expect(ready()).toBe(false)

    let frame
    vi.stubGlobal('requestAnimationFrame', (fn) => (frame = fn))
    fonts.resolve()
    await flush()
    expect(ready()).toBe(true)
    expect(root.innerHTML).toBe(COPY)
    expect(shell.names()).toEqual(['detect_system_theme'])

    frame()
    app = await started
    await flush()
    expect(root.querySelector('.built-in')).toBeNull()
    expect(root.querySelector('.app')).not.toBeNull()
    expect(shell.names()).toContain('get_settings')
    expect(shell.names().filter((n) => n === 'detect_system_theme')).toHaveLength(1)
  })

  it('shows after a second without an answer on the theme', async () => {
    vi.useFakeTimers()
    fakeShell(() => new Promise(() => {}))
    const started = startPage(root, Promise.resolve())
    await vi.advanceTimersByTimeAsync(THEME_WAIT_MS - 1)
    expect(ready()).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    expect(ready()).toBe(true)
    await vi.advanceTimersByTimeAsync(500)
    app = await started
    expect(root.querySelector('.built-in')).toBeNull()
  })
})
