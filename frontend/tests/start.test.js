import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { h } from 'vue'
import { installFakeShell, deferred, flush } from './helpers/fakeShell.js'

vi.mock('../src/components/settings/SettingsPanel.vue', () => ({
  default: { name: 'SettingsPanel', render: () => h('div', { class: 'settings-panel' }) },
}))

const { startPage } = await import('../src/start.js')

let shell
let root
let app

beforeEach(() => {
  shell = installFakeShell({
    detect_system_theme: () => 'dark',
    get_settings: () => ({}),
    get_platform: () => 'linux',
    get_model_status: () => ({ current_model: 'base', is_downloaded: false, available_models: [] }),
  })
  root = document.createElement('div')
  document.body.appendChild(root)
})

afterEach(() => {
  app?.unmount()
  root.remove()
  delete window.murrelix
  document.documentElement.removeAttribute('data-theme')
})

describe('page start', () => {
  it('asks for the theme while the fonts load and mounts once they are ready', async () => {
    const fonts = deferred()
    const started = startPage(root, fonts.promise)
    await flush()
    expect(shell.names()).toEqual(['detect_system_theme'])
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark')
    expect(root.children).toHaveLength(0)

    fonts.resolve()
    app = await started
    await flush()
    expect(root.querySelector('.app')).not.toBeNull()
    expect(shell.names()[0]).toBe('detect_system_theme')
    expect(shell.names()).toContain('get_settings')
    expect(shell.names().filter((n) => n === 'detect_system_theme')).toHaveLength(1)
  })
})
