import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { setActivePinia, createPinia } from 'pinia'
import { joinParts, useAppStore } from '../src/stores/app.js'
import { installFakeShell, deferred, flush } from './helpers/fakeShell.js'

let shell
let consoleError

function makeStore() {
  const store = useAppStore()
  return store
}

beforeEach(() => {
  vi.useFakeTimers()
  setActivePinia(createPinia())
  consoleError = vi.spyOn(console, 'error').mockImplementation(() => {})
  shell = installFakeShell({
    detect_system_theme: () => 'light',
    start_recording: () => null,
    stop_recording: () => 'hallo welt',
    cancel_recording: () => null,
  })
})

afterEach(() => {
  vi.useRealTimers()
  delete window.murrelix
})

const count = (name) => shell.names().filter((n) => n === name).length

describe('recording state machine', () => {
  it.each([
    ['idle', 'start_recording', 'recording'],
    ['done', 'start_recording', 'recording'],
    ['error', 'start_recording', 'recording'],
    ['recording', 'stop_recording', 'done'],
  ])('toggle in %s sends %s and ends in %s', async (from, command, to) => {
    const store = makeStore()
    store.recordingState = from
    await store.toggleRecording()
    expect(shell.names()).toContain(command)
    expect(store.recordingState).toBe(to)
  })

  // The shortcut's event while the shortcut field captures is the user trying out a chord.
  it.each([
    ['idle', false, 'start_recording', 'recording'],
    ['recording', false, 'stop_recording', 'done'],
    ['idle', true, null, 'idle'],
    ['recording', true, null, 'recording'],
    ['done', true, null, 'done'],
  ])('the toggle event in %s, capturing %s, sends %s and ends in %s', async (from, capturing, command, to) => {
    const store = makeStore()
    store.recordingState = from
    store.capturingHotkey = capturing
    await store.toggleFromEvent()
    expect(shell.names().filter((n) => n.endsWith('_recording'))).toEqual(command ? [command] : [])
    expect(store.recordingState).toBe(to)
  })

  it('toggle while transcribing does nothing', async () => {
    const store = makeStore()
    store.recordingState = 'transcribing'
    await store.toggleRecording()
    expect(count('start_recording') + count('stop_recording')).toBe(0)
    expect(store.recordingState).toBe('transcribing')
  })

  it('counts seconds and stops once on the tick that reaches the limit', async () => {
    const stop = deferred()
    shell.commands.stop_recording = () => stop.promise
    const store = makeStore()
    store.settings.max_duration_secs = 3
    await store.startRecording()
    await vi.advanceTimersByTimeAsync(2999)
    expect(store.recordingDuration).toBe(2)
    expect(count('stop_recording')).toBe(0)
    await vi.advanceTimersByTimeAsync(1)
    expect(store.recordingDuration).toBe(3)
    expect(count('stop_recording')).toBe(1)
    expect(store.recordingState).toBe('transcribing')
    await vi.advanceTimersByTimeAsync(10000)
    expect(count('stop_recording')).toBe(1)
    expect(store.recordingDuration).toBe(3)
    stop.resolve('text')
    await flush()
    expect(store.recordingState).toBe('done')
  })

  // A hidden page's timers may fire late: the limit follows the clock, not the tick count.
  it('stops on the first tick after the limit has passed on the clock, however late it comes', async () => {
    const store = makeStore()
    store.settings.max_duration_secs = 12
    await store.startRecording()
    await vi.advanceTimersByTimeAsync(1000)
    expect(store.recordingDuration).toBe(1)
    // The clock runs on while no tick comes.
    vi.setSystemTime(Date.now() + 9500)
    await vi.advanceTimersByTimeAsync(1000)
    expect(count('stop_recording')).toBe(0)
    expect(store.recordingDuration).toBe(11)
    await vi.advanceTimersByTimeAsync(1000)
    expect(count('stop_recording')).toBe(1)
    expect(store.recordingDuration).toBe(12)
  })

  it('success: done with toast, idle after 3000 ms', async () => {
    const store = makeStore()
    shell.commands.stop_recording = () => {
      store.notePaste(true)
      return 'hallo welt'
    }
    await store.startRecording()
    await store.stopRecording()
    expect(store.recordingState).toBe('done')
    expect(store.toasts.map((t) => [t.message, t.type, t.duration])).toEqual([
      ['Text wurde eingefügt', 'success', 4000],
    ])
    await vi.advanceTimersByTimeAsync(2999)
    expect(store.recordingState).toBe('done')
    await vi.advanceTimersByTimeAsync(1)
    expect(store.recordingState).toBe('idle')
  })

  // What the program reports before its answer, not the setting, says whether the text was pasted.
  it.each([
    ['the chord was sent', [true], true, 'Text wurde eingefügt'],
    ['no paste tool worked', [false], false, 'Text in die Zwischenablage kopiert'],
    ['no report came', [], false, 'Text in die Zwischenablage kopiert'],
    ['a report of an earlier stop', 'earlier', false, 'Text in die Zwischenablage kopiert'],
  ])('when %s the success toast and state follow it', async (_, reports, pasted, toast) => {
    const store = makeStore()
    store.settings.auto_paste = true
    if (reports === 'earlier') {
      store.notePaste(true)
      reports = []
    }
    shell.commands.stop_recording = () => {
      for (const sent of reports) store.notePaste(sent)
      return 'hallo welt'
    }
    await store.startRecording()
    await store.stopRecording()
    expect(store.recordingState).toBe('done')
    expect(store.textPasted).toBe(pasted)
    expect(store.toasts.map((t) => [t.message, t.type, t.duration])).toEqual([[toast, 'success', 4000]])
  })

  it('a new recording within 3000 ms of done is not sent back to idle', async () => {
    const store = makeStore()
    await store.startRecording()
    await store.stopRecording()
    await vi.advanceTimersByTimeAsync(1000)
    await store.toggleRecording()
    expect(store.recordingState).toBe('recording')
    await vi.advanceTimersByTimeAsync(2500)
    expect(store.recordingState).toBe('recording')
    expect(store.recordingDuration).toBe(2)
  })

  it('a second "done" is not cut short by the first one\'s timer', async () => {
    const store = makeStore()
    await store.startRecording()
    await store.stopRecording()
    await vi.advanceTimersByTimeAsync(2000)
    await store.startRecording()
    await store.stopRecording()
    await vi.advanceTimersByTimeAsync(1500)
    expect(store.recordingState).toBe('done')
    await vi.advanceTimersByTimeAsync(1500)
    expect(store.recordingState).toBe('idle')
  })

  it('a failed start stays in error, timer stopped, until OK', async () => {
    shell.commands.start_recording = () => {
      throw 'Kein Mikrofon gefunden'
    }
    const store = makeStore()
    await store.toggleRecording()
    expect(store.recordingState).toBe('error')
    expect(consoleError).toHaveBeenCalledWith('Fehler beim Starten der Aufnahme:', 'Kein Mikrofon gefunden')
    expect(store.toasts.map((t) => [t.message, t.type])).toEqual([['Kein Mikrofon gefunden', 'error']])
    await vi.advanceTimersByTimeAsync(20000)
    expect(store.recordingState).toBe('error')
    expect(store.recordingDuration).toBe(0)

    await store.cancelRecording()
    expect(shell.names()).toContain('cancel_recording')
    expect(store.recordingState).toBe('idle')
    expect(store.toasts.map((t) => [t.message, t.type, t.duration])).toEqual([
      ['Aufnahme abgebrochen', 'warning', 2000],
    ])
  })

  // A start the program refused before it showed or opened anything leaves nothing to end.
  it.each([
    ["Modell 'base' nicht gefunden. Bitte zuerst herunterladen.", 'idle'],
    ["Modell 'large-v3' nicht gefunden. Bitte zuerst herunterladen.", 'idle'],
    ['Kein Mikrofon gefunden', 'error'],
    ["Fehler beim Laden des Modells: Modell 'base' nicht gefunden. Bitte zuerst herunterladen.", 'error'],
  ])('a start failing with %j ends in %s', async (message, state) => {
    shell.commands.start_recording = () => {
      throw message
    }
    const store = makeStore()
    await store.toggleRecording()
    expect(store.recordingState).toBe(state)
    expect(consoleError).toHaveBeenCalledWith('Fehler beim Starten der Aufnahme:', message)
    expect(store.toasts.map((t) => [t.message, t.type])).toEqual([[message, 'error']])
    await vi.advanceTimersByTimeAsync(20000)
    expect(store.recordingState).toBe(state)
    expect(store.recordingDuration).toBe(0)
    expect(count('stop_recording') + count('cancel_recording')).toBe(0)
  })

  it('a failed start reported after a cancel still ends in error', async () => {
    const start = deferred()
    shell.commands.start_recording = () => start.promise
    const store = makeStore()
    const starting = store.startRecording()
    await store.cancelRecording()
    expect(store.recordingState).toBe('idle')
    start.reject('Gerät belegt')
    await starting
    expect(store.recordingState).toBe('error')
    expect(store.toasts.at(-1).message).toBe('Gerät belegt')
  })

  it('a toggle while start_recording is pending sends stop at once', async () => {
    const start = deferred()
    shell.commands.start_recording = () => start.promise
    const store = makeStore()
    store.toggleRecording()
    await flush()
    await store.toggleRecording()
    expect(shell.names().filter((n) => n.endsWith('_recording'))).toEqual(['start_recording', 'stop_recording'])
    expect(store.recordingState).toBe('done')
    start.resolve(null)
  })

  it('a failed stop returns to idle after 5000 ms', async () => {
    shell.commands.stop_recording = () => {
      throw 'Keine Audiodaten aufgenommen'
    }
    const store = makeStore()
    await store.startRecording()
    await store.stopRecording()
    expect(store.recordingState).toBe('error')
    expect(consoleError).toHaveBeenCalledWith('Fehler bei der Transkription:', 'Keine Audiodaten aufgenommen')
    expect(store.toasts.map((t) => [t.message, t.type])).toEqual([['Keine Audiodaten aufgenommen', 'error']])
    await vi.advanceTimersByTimeAsync(4999)
    expect(store.recordingState).toBe('error')
    await vi.advanceTimersByTimeAsync(1)
    expect(store.recordingState).toBe('idle')
  })

  it('a failed start after a failed stop is not sent to idle by the stop\'s timer', async () => {
    shell.commands.stop_recording = () => {
      throw 'stop kaputt'
    }
    const store = makeStore()
    await store.startRecording()
    await store.stopRecording()
    shell.commands.start_recording = () => {
      throw 'start kaputt'
    }
    await vi.advanceTimersByTimeAsync(1000)
    await store.toggleRecording()
    expect(store.recordingState).toBe('error')
    await vi.advanceTimersByTimeAsync(10000)
    expect(store.recordingState).toBe('error')
  })

  it('cancel stops the timer; a failed cancel goes idle without a toast', async () => {
    shell.commands.cancel_recording = () => {
      throw 'nichts aktiv'
    }
    const store = makeStore()
    await store.startRecording()
    await vi.advanceTimersByTimeAsync(2000)
    await store.cancelRecording()
    expect(store.recordingState).toBe('idle')
    expect(consoleError).toHaveBeenCalledWith('Fehler beim Abbrechen:', 'nichts aktiv')
    expect(store.toasts).toEqual([])
    await vi.advanceTimersByTimeAsync(5000)
    expect(store.recordingDuration).toBe(2)
  })
})

describe('parts of the store', () => {
  it('joins members of different names side by side', () => {
    const add = () => {}
    expect(joinParts({ a: { x: 1, add }, b: { y: 2 } })).toEqual({ x: 1, add, y: 2 })
  })

  it.each([
    [{ toasts: { addToast: 1 }, recording: { addToast: 2 } }, 'addToast of the part recording is already toasts\'s'],
    [{ settings: { settings: 1 }, theme: { x: 1 }, ollama: { settings: 2 } }, 'settings of the part ollama is already settings\'s'],
  ])('refuses a name two parts give (%j)', (parts, message) => {
    expect(() => joinParts(parts)).toThrow(message)
  })

  it('holds every part\'s members', () => {
    const store = makeStore()
    for (const name of ['settings', 'saveSettings', 'recordingState', 'textPasted', 'toggleFromEvent',
      'downloadingModel', 'toasts', 'addToast', 'ollamaStatus', 'pullOllamaModel']) {
      expect(store[name], name).toBeDefined()
    }
  })
})

describe('toasts', () => {
  it('numbers from 1, keeps order and removes after the duration', async () => {
    const store = makeStore()
    store.addToast('a', 'success')
    store.addToast('b', 'warning', 2000)
    store.addToast('c', 'error')
    expect(store.toasts.map((t) => [t.id, t.message, t.duration])).toEqual([
      [1, 'a', 4000],
      [2, 'b', 2000],
      [3, 'c', 4000],
    ])
    await vi.advanceTimersByTimeAsync(1999)
    expect(store.toasts.map((t) => t.id)).toEqual([1, 2, 3])
    await vi.advanceTimersByTimeAsync(1)
    expect(store.toasts.map((t) => t.id)).toEqual([1, 3])
    await vi.advanceTimersByTimeAsync(2000)
    expect(store.toasts).toEqual([])
  })

  it('removeToast removes at once and the later timer touches nothing else', async () => {
    const store = makeStore()
    store.addToast('a', 'success')
    store.removeToast(1)
    store.removeToast(99)
    expect(store.toasts).toEqual([])
    store.addToast('b', 'success', 8000)
    await vi.advanceTimersByTimeAsync(4000)
    expect(store.toasts.map((t) => t.id)).toEqual([2])
  })
})

describe('messages naming a model', () => {
  const ok = () => null
  const fail = () => {
    throw 'Netzwerkfehler'
  }
  const serverModels = [{ name: 'mistral-nemo:latest' }, { name: 'llama3.2:latest' }, { name: 'qwen2.5' }]

  it.each([
    ['downloadModel', 'download_model', ok, 'base', 'Modell "base" heruntergeladen', 'success'],
    ['downloadModel', 'download_model', fail, 'base', 'Fehler beim Herunterladen: Netzwerkfehler', 'error'],
    ['deleteModel', 'delete_model', ok, 'small', 'Modell "small" gelöscht', 'success'],
    ['deleteModel', 'delete_model', fail, 'small', 'Fehler beim Löschen: Netzwerkfehler', 'error'],
    ['pullOllamaModel', 'pull_ollama_model', ok, 'llama3.2', '"llama3.2" ist auf dem neuesten Stand.', 'success'],
    ['pullOllamaModel', 'pull_ollama_model', ok, 'qwen2.5', '"qwen2.5" ist auf dem neuesten Stand.', 'success'],
    ['pullOllamaModel', 'pull_ollama_model', ok, 'mistral', '"mistral" wurde installiert und ist bereit.', 'success'],
    ['pullOllamaModel', 'pull_ollama_model', ok, 'llama3', '"llama3" wurde installiert und ist bereit.', 'success'],
    ['pullOllamaModel', 'pull_ollama_model', fail, 'mistral', 'Netzwerkfehler', 'error'],
    ['deleteOllamaModel', 'delete_ollama_model', ok, 'qwen2.5', 'Ollama-Modell "qwen2.5" deinstalliert', 'success'],
    ['deleteOllamaModel', 'delete_ollama_model', fail, 'qwen2.5', 'Netzwerkfehler', 'error'],
  ])('%s via %s (%#)', async (action, command, reply, name, message, type) => {
    shell.commands[command] = reply
    shell.commands.get_model_status = () => ({ available_models: [] })
    shell.commands.check_ollama_status = () => ({ installed: true, running: true, models: serverModels })
    const store = makeStore()
    store.ollamaStatus = { installed: true, running: true, models: serverModels }
    await store[action](name)
    expect(shell.calls.find((c) => c.name === command).args).toEqual({ modelName: name })
    expect(store.toasts.map((t) => [t.message, t.type, t.duration])).toEqual([[message, type, 4000]])
    expect(store.downloadingModel).toBe('')
    expect(store.downloadProgress).toBe(0)
    expect(store.ollamaPulling).toBe('')
  })

  it('pull without a known status counts as a new install', async () => {
    shell.commands.pull_ollama_model = () => null
    shell.commands.check_ollama_status = () => ({ installed: true, running: true, models: [{ name: 'phi3:latest' }] })
    const store = makeStore()
    await store.pullOllamaModel('phi3')
    expect(store.toasts[0].message).toBe('"phi3" wurde installiert und ist bereit.')
    expect(store.ollamaStatus.models).toEqual([{ name: 'phi3:latest' }])
  })

  it('tracks the running download and the pull by name', async () => {
    const dl = deferred()
    const pull = deferred()
    shell.commands.download_model = () => dl.promise
    shell.commands.pull_ollama_model = () => pull.promise
    shell.commands.get_model_status = () => ({ available_models: ['x'] })
    shell.commands.check_ollama_status = () => ({ installed: true, running: true, models: [] })
    const store = makeStore()
    store.downloadProgress = 40
    const downloading = store.downloadModel('medium')
    const pulling = store.pullOllamaModel('gemma2')
    expect(store.downloadingModel).toBe('medium')
    expect(store.downloadProgress).toBe(0)
    expect(store.ollamaPulling).toBe('gemma2')
    dl.resolve(null)
    pull.resolve(null)
    await downloading
    await pulling
    expect(store.modelStatus).toEqual({ available_models: ['x'] })
    expect(store.downloadingModel).toBe('')
    expect(store.ollamaPulling).toBe('')
  })

  it('failed deletes do not reload the status', async () => {
    shell.commands.delete_model = () => {
      throw 'x'
    }
    shell.commands.delete_ollama_model = () => {
      throw 'y'
    }
    const store = makeStore()
    await store.deleteModel('base')
    await store.deleteOllamaModel('qwen2.5')
    expect(shell.names()).not.toContain('get_model_status')
    expect(shell.names()).not.toContain('check_ollama_status')
    expect(consoleError).toHaveBeenCalledWith('Fehler beim Löschen:', 'x')
    expect(consoleError).toHaveBeenCalledWith('Fehler beim Deinstallieren:', 'y')
  })
})

describe('settings and status loads', () => {
  it('loadSettings failure keeps the initial settings, the next save sends them', async () => {
    shell.commands.get_settings = () => {
      throw 'kaputt'
    }
    shell.commands.save_settings = () => null
    const store = makeStore()
    await store.loadSettings()
    expect(consoleError).toHaveBeenCalledWith('Fehler beim Laden der Einstellungen:', 'kaputt')
    expect(shell.names()).not.toContain('get_platform')
    expect(store.settings.hotkey).toBe('super+shift+s')
    expect(store.toasts).toEqual([])
    await store.saveSettings()
    expect(shell.calls.find((c) => c.name === 'save_settings').args).toEqual({
      newSettings: {
        model: 'base',
        language: 'de',
        hotkey: 'super+shift+s',
        ui_language: 'de',
        theme: 'system',
        max_duration_secs: 300,
        auto_paste: true,
        ollama_enabled: false,
        ollama_model: 'llama3.2',
        tone_filter: false,
        audio_device: '',
        overlay_monitor: -1,
      },
    })
  })

  it('a failed get_platform keeps the loaded settings and "linux"', async () => {
    shell.commands.get_settings = () => ({ hotkey: 'ctrl+space', theme: 'dark' })
    const store = makeStore()
    await store.loadSettings()
    expect(store.settings.hotkey).toBe('ctrl+space')
    expect(store.platform).toBe('linux')
  })

  it('saveSettings failure shows a toast and keeps the values', async () => {
    shell.commands.save_settings = () => {
      throw 'ungültig'
    }
    const store = makeStore()
    store.settings.max_duration_secs = 42
    await store.saveSettings()
    expect(consoleError).toHaveBeenCalledWith('Fehler beim Speichern der Einstellungen:', 'ungültig')
    expect(store.toasts.map((t) => [t.message, t.type])).toEqual([['Fehler beim Speichern der Einstellungen', 'error']])
    expect(store.settings.max_duration_secs).toBe(42)
  })

  it('status loads keep the old value on failure', async () => {
    shell.commands.get_model_status = () => {
      throw 'a'
    }
    shell.commands.check_ollama_status = () => {
      throw 'b'
    }
    const store = makeStore()
    store.modelStatus = { current: 1 }
    store.ollamaStatus = { installed: false }
    await store.loadModelStatus()
    await store.checkOllamaStatus()
    expect(store.modelStatus).toEqual({ current: 1 })
    expect(store.ollamaStatus).toEqual({ installed: false })
    expect(consoleError).toHaveBeenCalledWith('Fehler beim Laden des Modell-Status:', 'a')
    expect(consoleError).toHaveBeenCalledWith('Fehler beim Prüfen des Ollama-Status:', 'b')
    expect(store.toasts).toEqual([])
  })
})

describe('theme', () => {
  let prefersDark
  beforeEach(() => {
    prefersDark = false
    document.documentElement.removeAttribute('data-theme')
    window.matchMedia = vi.fn((query) => ({ matches: query === '(prefers-color-scheme: dark)' && prefersDark }))
  })

  it('asks the desktop first when the store is created', async () => {
    shell.commands.detect_system_theme = () => 'dark'
    makeStore()
    expect(shell.names()[0]).toBe('detect_system_theme')
    await flush()
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark')
  })

  it.each([
    [true, 'dark'],
    [false, 'light'],
  ])('with a failing detect_system_theme the colour-scheme preference decides (dark %s)', async (dark, expected) => {
    prefersDark = dark
    shell.commands.detect_system_theme = () => {
      throw 'gsettings fehlt'
    }
    makeStore()
    await flush()
    expect(window.matchMedia).toHaveBeenCalledWith('(prefers-color-scheme: dark)')
    expect(document.documentElement.getAttribute('data-theme')).toBe(expected)
  })

  it('writes other values as they are and ignores the same value again', async () => {
    const store = makeStore()
    await flush()
    store.settings.theme = 'dark'
    await flush()
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark')
    store.settings.theme = 'system'
    await flush()
    expect(document.documentElement.getAttribute('data-theme')).toBe('light')
    expect(count('detect_system_theme')).toBe(2)
    store.settings = { ...store.settings }
    await flush()
    expect(count('detect_system_theme')).toBe(2)
  })

  it('a late desktop answer does not override a theme chosen meanwhile', async () => {
    const answer = deferred()
    shell.commands.detect_system_theme = () => answer.promise
    const store = makeStore()
    store.settings.theme = 'light'
    await flush()
    answer.resolve('dark')
    await flush()
    expect(document.documentElement.getAttribute('data-theme')).toBe('light')
  })
})
