import { afterEach, describe, expect, it, vi } from 'vitest'
import { useAppStore } from '../../../stores/app.js'
import { fakeShell, mountPanel, openTab, settle } from './shell.js'

let wrapper
afterEach(() => wrapper?.unmount())

const catalogue = (downloaded) =>
  ['tiny', 'base', 'small', 'medium', 'large-v3'].map((name, i) => ({
    name,
    size_mb: 75 * (i + 1),
    description: `Modell ${name}`,
    url: `https://example.invalid/${name}`,
    downloaded: downloaded.includes(name),
  }))

const modelStatus = (current, downloaded) => ({
  current_model: current,
  is_downloaded: downloaded.includes(current),
  model_path: `/m/ggml-${current}.bin`,
  available_models: catalogue(downloaded),
})

const card = (name) => wrapper.findAll('.model-card').find((c) => c.find('.model-name').text() === name)
const buttons = (c) => c.findAll('button').map((b) => b.text())

describe('speech-model page', () => {
  it('shows five cards with the chosen one marked and the right buttons', async () => {
    const shell = fakeShell({ get_model_status: () => modelStatus('base', ['base', 'small']) })
    ;({ wrapper } = await mountPanel(shell))
    await openTab(wrapper, 'models')
    expect(wrapper.findAll('.model-card')).toHaveLength(5)
    expect(card('base').classes()).toContain('active')
    expect(card('base').find('.badge-active').text()).toBe('Aktiv')
    expect(card('tiny').find('.model-size').text()).toBe('Größe: 75 MB')
    expect(buttons(card('base'))).toEqual(['Löschen'])
    expect(buttons(card('small'))).toEqual(['Auswählen', 'Löschen'])
    expect(buttons(card('tiny'))).toEqual(['Herunterladen'])
  })

  it('is empty until the model status arrives', async () => {
    ;({ wrapper } = await mountPanel(fakeShell({ get_model_status: () => new Promise(() => {}) })))
    await openTab(wrapper, 'models')
    expect(wrapper.find('.tab-content').findAll('*')).toHaveLength(0)
  })

  it('chooses a model by saving and then reloading the status', async () => {
    const shell = fakeShell({ get_model_status: () => modelStatus('base', ['base', 'small']) })
    ;({ wrapper } = await mountPanel(shell))
    await openTab(wrapper, 'models')
    const start = shell.calls.length
    await card('small').find('button').trigger('click')
    await settle()
    const after = shell.calls.slice(start).map((c) => c.name)
    expect(after).toEqual(['save_settings', 'get_model_status'])
    expect(shell.argsOf('save_settings').at(-1).newSettings.model).toBe('small')
  })

  it('deleting the chosen model turns the dashboard to no model', async () => {
    let downloaded = ['base']
    const shell = fakeShell({
      get_model_status: () => modelStatus('base', downloaded),
      delete_model: () => {
        downloaded = []
        return null
      },
    })
    ;({ wrapper } = await mountPanel(shell))
    await openTab(wrapper, 'models')
    await card('base').find('.btn-danger').trigger('click')
    await settle()
    expect(shell.argsOf('delete_model').at(-1)).toEqual({ modelName: 'base' })
    expect(buttons(card('base'))).toEqual(['Herunterladen'])
    await openTab(wrapper, 'dashboard')
    expect(wrapper.find('.model-value').text()).toBe('Kein Modell')
  })

  it('shows the download state of the model being fetched, the bar only above 0 %', async () => {
    const shell = fakeShell({
      get_model_status: () => modelStatus('base', ['base']),
      download_model: () => new Promise(() => {}),
    })
    ;({ wrapper } = await mountPanel(shell))
    await openTab(wrapper, 'models')
    await card('tiny').find('button').trigger('click')
    await settle()
    const button = card('tiny').find('button')
    expect(button.text()).toBe('Wird heruntergeladen...')
    // Unavailable, but it keeps the keyboard focus while the download runs.
    expect(button.attributes('aria-disabled')).toBe('true')
    expect(card('small').find('button').attributes('aria-disabled')).toBeUndefined()
    expect(card('tiny').find('.download-progress').exists()).toBe(false)

    useAppStore().downloadProgress = 42
    await settle()
    expect(card('tiny').find('.progress-bar-fill').attributes('style')).toContain('width: 42%')
    expect(card('tiny').find('.progress-text').text()).toBe('42%')
  })
})

const ollamaStatus = (running, ...names) => ({
  installed: true,
  running,
  models: names.map((name) => ({ name, size_gb: 2, modified_at: '2026-12-01' })),
})

const ollamaCard = (name) =>
  wrapper.findAll('.ollama-model-card').find((c) => c.find('.ollama-model-name').text() === name)

async function cleanUp(overrides) {
  const shell = fakeShell(overrides)
  ;({ wrapper } = await mountPanel(shell))
  await openTab(wrapper, 'ollama')
  return shell
}

describe('clean-up page', () => {
  it('offers only the status check while no status could be loaded', async () => {
    const shell = await cleanUp({
      check_ollama_status: () => {
        throw 'kaputt'
      },
    })
    const card = wrapper.find('.ollama-status-card')
    expect(card.find('button').text()).toBe('Status prüfen')
    expect(wrapper.find('.toggle').exists()).toBe(false)
    await card.find('button').trigger('click')
    expect(shell.names().filter((n) => n === 'check_ollama_status')).toHaveLength(2)
  })

  it('shows the install command on Linux and copies it', async () => {
    const writeText = vi.fn(() => Promise.resolve())
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true })
    await cleanUp({ check_ollama_status: () => ({ installed: false, running: false, models: [] }) })
    expect(wrapper.find('.status-badge.status-error').text()).toBe('Ollama ist nicht installiert')
    const code = wrapper.find('.ollama-code').text()
    expect(code).toMatch(/^curl .*\| sh$/)
    await wrapper.find('.copy-btn').trigger('click')
    expect(writeText).toHaveBeenCalledWith(code)
    expect(useAppStore().toasts.at(-1)).toMatchObject({ message: 'In Zwischenablage kopiert', type: 'success', duration: 2000 })
  })

  it('links the installer on the other systems', async () => {
    const shell = fakeShell({ check_ollama_status: () => ({ installed: false, running: false, models: [] }) })
    ;({ wrapper } = await mountPanel(shell))
    useAppStore().platform = 'windows'
    await openTab(wrapper, 'ollama')
    const link = wrapper.find('a.btn.btn-primary')
    expect(link.text()).toBe('Ollama herunterladen (.exe)')
    await link.trigger('click')
    expect(window.murrelix.shell.open).toHaveBeenCalledWith(link.attributes('href'))
  })

  it('shows the start command while the server is stopped, and no switches', async () => {
    await cleanUp({ check_ollama_status: () => ollamaStatus(false) })
    expect(wrapper.find('.status-badge.status-warning').text()).toBe('Ollama läuft nicht')
    expect(wrapper.find('.ollama-code').text()).toBe('ollama serve')
    expect(wrapper.find('.toggle').exists()).toBe(false)
    expect(wrapper.find('.ollama-models').exists()).toBe(false)
  })

  it('saves both switches while the server runs', async () => {
    const shell = await cleanUp({ check_ollama_status: () => ollamaStatus(true) })
    expect(wrapper.find('.status-badge.status-success').text()).toBe('Ollama ist bereit')
    const [enabled, tone] = wrapper.findAll('.toggle')
    await enabled.trigger('click')
    await settle()
    expect(shell.argsOf('save_settings').at(-1).newSettings).toMatchObject({ ollama_enabled: true, tone_filter: false })
    await tone.trigger('click')
    await settle()
    expect(shell.argsOf('save_settings').at(-1).newSettings).toMatchObject({ ollama_enabled: true, tone_filter: true })
  })

  it('marks tagged server models as installed and uninstalls them by their full name', async () => {
    const shell = await cleanUp({
      check_ollama_status: () => ollamaStatus(true, 'llama3.2:latest', 'mistral-nemo:latest', 'phi3:mini'),
      delete_ollama_model: () => null,
    })
    expect(wrapper.findAll('.ollama-model-card')).toHaveLength(4)
    const llama = ollamaCard('llama3.2')
    expect(llama.classes()).toContain('active')
    expect(llama.find('.badge-active').text()).toBe('Empfohlen')
    expect(llama.find('.status-text-small').text()).toBe('Aktiv, aktuelle Version')
    expect(llama.find('.ollama-model-size-info').text()).toBe('2 GB')
    expect(ollamaCard('phi3:mini').find('.status-text-small').text()).toBe('Installiert')
    expect(ollamaCard('mistral').find('.ollama-model-meta').exists()).toBe(false)
    expect(ollamaCard('mistral').find('button').text()).toBe('Modell herunterladen')

    await llama.find('button[title="Modell deinstallieren"]').trigger('click')
    await settle()
    expect(shell.argsOf('delete_ollama_model')).toEqual([{ modelName: 'llama3.2:latest' }])
  })

  it('chooses an installed model', async () => {
    const shell = await cleanUp({ check_ollama_status: () => ollamaStatus(true, 'phi3:mini') })
    await ollamaCard('phi3:mini').find('button').trigger('click')
    await settle()
    expect(shell.argsOf('save_settings').at(-1).newSettings.ollama_model).toBe('phi3:mini')
    expect(ollamaCard('phi3:mini').classes()).toContain('active')
  })

  it('shows the pull from 0 %, follows the progress and cancels without a command', async () => {
    const shell = await cleanUp({
      check_ollama_status: () => ollamaStatus(true),
      pull_ollama_model: () => new Promise(() => {}),
    })
    shell.emit('ollama-pull-progress', 80)
    await ollamaCard('mistral').find('button').trigger('click')
    await settle()
    expect(shell.argsOf('pull_ollama_model')).toEqual([{ modelName: 'mistral' }])
    expect(ollamaCard('mistral').find('.progress-text').text()).toBe('0%')
    expect(ollamaCard('gemma2:2b').find('button').attributes('disabled')).toBeDefined()

    shell.emit('ollama-pull-progress', 37)
    await settle()
    expect(ollamaCard('mistral').find('.progress-bar-fill').attributes('style')).toContain('width: 37%')
    const bar = ollamaCard('mistral').find('.progress-bar')
    expect(['role', 'aria-valuemin', 'aria-valuemax', 'aria-valuenow', 'aria-label'].map((n) => bar.attributes(n))).toEqual([
      'progressbar', '0', '100', '37', 'mistral',
    ])

    const cancel = ollamaCard('mistral').find('.btn-danger')
    expect(cancel.text()).toBe('Abbrechen')
    const calls = shell.calls.length
    await cancel.trigger('click')
    await settle()
    expect(shell.calls.slice(calls).filter((c) => !c.name.startsWith('get_'))).toEqual([])
    expect(useAppStore().toasts.at(-1)).toMatchObject({ message: 'Download abgebrochen', type: 'warning', duration: 2000 })
    expect(ollamaCard('mistral').find('button').text()).toBe('Modell herunterladen')
    expect(ollamaCard('mistral').find('.ollama-download-progress').exists()).toBe(false)
  })

  it('disables update and uninstall while any pull runs', async () => {
    await cleanUp({
      check_ollama_status: () => ollamaStatus(true, 'llama3.2:latest'),
      pull_ollama_model: () => new Promise(() => {}),
    })
    await ollamaCard('llama3.2').find('button[title="Auf neuere Version prüfen"]').trigger('click')
    await settle()
    const llama = ollamaCard('llama3.2')
    expect(llama.find('button[title="Auf neuere Version prüfen"]').attributes('disabled')).toBeDefined()
    expect(llama.find('button[title="Modell deinstallieren"]').attributes('disabled')).toBeDefined()
    expect(llama.find('.ollama-download-progress').exists()).toBe(true)
  })
})
