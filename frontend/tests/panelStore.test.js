import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { setActivePinia, createPinia } from 'pinia'
import { useAppStore } from '../src/stores/app.js'
import { usePanelStore } from '../src/stores/panel.js'
import { installFakeShell, flush } from './helpers/fakeShell.js'

let shell

beforeEach(() => {
  setActivePinia(createPinia())
  vi.spyOn(console, 'error').mockImplementation(() => {})
  shell = installFakeShell({
    detect_system_theme: () => 'light',
    list_audio_devices: () => [{ id: 'mic', name: 'Mikrofon', is_default: true }],
    list_monitors: () => [{ id: 0, name: 'eDP-1', width: 1920, height: 1080, x: 0, y: 0 }],
    get_dictionary: () => ({ words: ['Murrelix'] }),
    save_dictionary: () => null,
    get_history: () => ({ entries: [{ id: 4, timestamp: 't', raw_text: 'roh', cleaned_text: 'Sauber.' }], next_id: 5 }),
    get_stats: () => ({ total_recordings: 1, today_recordings: 1, total_words: 2, total_duration_secs: 3 }),
    clear_history: () => null,
  })
})

afterEach(() => {
  delete window.murrelix
})

describe('panel store', () => {
  it('starts with devices, monitors and the pull progress, which it keeps', async () => {
    const panel = usePanelStore()
    await panel.start()
    expect(shell.names()).toEqual(['detect_system_theme', 'list_audio_devices', 'list_monitors', 'listen:ollama-pull-progress'])
    expect(panel.devices.map((d) => d.id)).toEqual(['mic'])
    expect(panel.monitors.map((m) => m.name)).toEqual(['eDP-1'])
    shell.emit('ollama-pull-progress', 42)
    expect(panel.pullProgress).toBe(42)
  })

  it('saves the dictionary only for a new word', async () => {
    const panel = usePanelStore()
    await panel.loadDictionary()
    expect(panel.addDictionaryWord('  Murrelix ')).toBe(false)
    expect(panel.addDictionaryWord(' Möwe ')).toBe(true)
    await flush()
    const saves = shell.calls.filter((c) => c.name === 'save_dictionary').map((c) => c.args.dict.words)
    expect(saves).toEqual([['Murrelix', 'Möwe']])
  })

  it('a failed clear keeps the history and says why', async () => {
    shell.commands.clear_history = () => {
      throw 'Verlauf gesperrt'
    }
    const panel = usePanelStore()
    await panel.loadHistory()
    await panel.clearHistory()
    expect(panel.history.entries.map((e) => e.id)).toEqual([4])
    expect(useAppStore().toasts.map((t) => [t.message, t.type])).toEqual([['Verlauf gesperrt', 'error']])
  })

  it('fills the dashboard and starts it from nothing again', async () => {
    const panel = usePanelStore()
    await panel.loadDashboard()
    expect(panel.stats.total_words).toBe(2)
    expect(panel.lastText).toEqual({ text: 'Sauber.', timestamp: 't' })
    panel.resetDashboard()
    expect(panel.stats).toEqual({ total_recordings: 0, today_recordings: 0, total_words: 0, total_duration_secs: 0 })
    expect(panel.lastText).toBe(null)
  })
})
