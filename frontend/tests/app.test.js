import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { createApp, h, nextTick } from 'vue'
import { createPinia } from 'pinia'
import { installFakeShell, deferred, flush, storedSettings } from './helpers/fakeShell.js'

// The settings panel has its own tests; here it only holds its place.
vi.mock('../src/components/settings/SettingsPanel.vue', () => ({
  default: { name: 'SettingsPanel', render: () => h('div', { class: 'settings-panel' }) },
}))

const { default: App } = await import('../src/App.vue')
const { i18n, setLocale } = await import('../src/i18n/index.js')
const { useAppStore } = await import('../src/stores/app.js')
const { computeAccessibleName, getRole } = await import('dom-accessibility-api')

let shell
let app
let root

function mount() {
  root = document.createElement('div')
  document.body.appendChild(root)
  const pinia = createPinia()
  app = createApp(App).use(pinia).use(i18n)
  app.mount(root)
  return useAppStore(pinia)
}

const q = (sel) => root.querySelector(sel)

beforeEach(() => {
  vi.useFakeTimers()
  vi.spyOn(console, 'error').mockImplementation(() => {})
  setLocale('de')
  shell = installFakeShell({
    detect_system_theme: () => 'light',
    get_settings: storedSettings,
    get_platform: () => 'linux',
    get_model_status: () => ({ current_model: 'base', is_downloaded: true, available_models: [] }),
    is_recording: () => false,
    start_recording: () => null,
    // The program tells the calling window whether the chord went out, before it answers.
    stop_recording: () => {
      shell.emit('dictation-pasted', true)
      return 'text'
    },
    cancel_recording: () => null,
  })
})

afterEach(() => {
  app.unmount()
  root.remove()
  vi.useRealTimers()
  delete window.murrelix
})

describe('App', () => {
  it('starts up in order and shows the stored hotkey afterwards', async () => {
    const settings = deferred()
    const loadSettings = shell.commands.get_settings
    shell.commands.get_settings = () => settings.promise
    mount()
    await flush()
    expect(q('.hotkey-badge').textContent).toBe('super+shift+s')
    settings.resolve(loadSettings())
    await flush()
    await nextTick()
    expect(shell.names()).toEqual([
      'detect_system_theme',
      'get_settings',
      'get_platform',
      'get_model_status',
      'is_recording',
      'listen:toggle-recording',
      'listen:model-download-progress',
      'listen:model-download-complete',
      'listen:dictation-pasted',
    ])
    expect(q('.hotkey-badge').textContent).toBe('ctrl+space')
    expect(q('.app > .settings-panel')).not.toBeNull()
  })

  it('shows the header and opens the maker site on click', async () => {
    mount()
    await flush()
    expect(q('.app-version').textContent).toBe('v1.0')
    expect(q('.app-brand').textContent).toBe(' by tarnvolde')
    q('.app-brand').click()
    expect(shell.open).toHaveBeenCalledWith('https://tarnvolde.com')
  })

  it('follows the recording state with classes, label and button', async () => {
    const store = mount()
    await flush()
    const look = () => ({
      button: q('.mic-button').className,
      label: q('.mic-label').textContent,
      labelClass: q('.mic-label').className,
      spin: q('.mic-button svg.spin') !== null,
      extra: q('.recording-area .btn')?.textContent.trim() ?? null,
    })
    const cases = [
      ['idle', 'Aufnahme starten', false, null],
      ['recording', 'Aufnahme läuft...', false, 'Abbrechen'],
      ['transcribing', 'Wird transkribiert...', true, null],
      ['done', 'Fertig! Text wurde eingefügt.', false, null],
      ['error', 'Aufnahme starten', false, 'OK'],
    ]
    store.textPasted = true
    for (const [state, label, spin, extra] of cases) {
      store.recordingState = state
      await nextTick()
      expect(look()).toEqual({
        button: `mic-button status-${state}`,
        label,
        labelClass: `mic-label status-${state}`,
        spin,
        extra,
      })
    }
    expect(q('.recording-area .btn').className).toBe('btn btn-danger btn-sm')
  })

  it('runs a dictation from the button and OK cancels after an error', async () => {
    mount()
    await flush()
    q('.mic-button').click()
    await flush()
    await nextTick()
    expect(q('.mic-button').classList.contains('status-recording')).toBe(true)
    q('.mic-button').click()
    await flush()
    await nextTick()
    expect(q('.mic-label').textContent).toBe('Fertig! Text wurde eingefügt.')
    expect(q('.toast.toast-success span').textContent).toBe('Text wurde eingefügt')

    shell.commands.start_recording = () => {
      throw 'Kein Mikrofon'
    }
    q('.mic-button').click()
    await flush()
    await nextTick()
    q('.recording-area .btn').click()
    await flush()
    await nextTick()
    expect(shell.names().at(-1)).toBe('cancel_recording')
    expect(q('.mic-button').className).toBe('mic-button status-idle')
  })

  it('handles toggle-recording only after the start-up, and tracks downloads', async () => {
    const store = mount()
    await flush()
    shell.emit('toggle-recording', null)
    await flush()
    expect(store.recordingState).toBe('recording')
    shell.emit('model-download-progress', 42)
    expect(store.downloadProgress).toBe(42)
    shell.emit('model-download-complete', 'base')
    await flush()
    expect(shell.names().filter((n) => n === 'get_model_status')).toHaveLength(2)
  })

  // A page loaded again while the program records (its web process had died) takes the
  // recording over: its duration counts, and the next toggle stops it.
  it('takes over a recording the program is making when it starts', async () => {
    shell.commands.is_recording = () => true
    const store = mount()
    await flush()
    await nextTick()
    expect(store.recordingState).toBe('recording')
    expect(q('.mic-button').className).toBe('mic-button status-recording')
    expect(shell.names()).not.toContain('start_recording')
    await vi.advanceTimersByTimeAsync(1000)
    expect(store.recordingDuration).toBe(1)
    shell.emit('toggle-recording', null)
    await flush()
    expect(shell.names().filter((n) => n.endsWith('_recording'))).toEqual(['is_recording', 'stop_recording'])
    expect(store.recordingState).toBe('done')
  })

  it('starts idle and listens when the program cannot say whether it records', async () => {
    shell.commands.is_recording = () => {
      throw 'nicht erreichbar'
    }
    const store = mount()
    await flush()
    expect(store.recordingState).toBe('idle')
    expect(shell.names()).toContain('listen:model-download-complete')
  })

  it('switches to the stored interface language after loading', async () => {
    const base = shell.commands.get_settings()
    shell.commands.get_settings = () => ({ ...base, ui_language: 'en' })
    mount()
    await flush()
    await nextTick()
    expect(q('.mic-label').textContent).toBe('Start Recording')
  })

  it('a failed listen ends the start-up steps after it', async () => {
    window.murrelix.event.listen = vi.fn((name) => {
      shell.calls.push({ name: 'listen:' + name })
      return Promise.reject('kein Zugriff')
    })
    mount()
    await flush()
    expect(shell.names().filter((n) => n.startsWith('listen:'))).toEqual(['listen:toggle-recording'])
  })
})

describe('App for screen readers', () => {
  it('names the microphone button by what a press does, and announces the state label', async () => {
    const store = mount()
    await flush()
    const label = q('.mic-label')
    expect(label.getAttribute('role')).toBe('status')
    // state, name in German and English, whether a press does anything
    const cases = [
      ['idle', 'Aufnahme starten', 'Start Recording', true],
      ['recording', 'Aufnahme stoppen', 'Stop Recording', true],
      ['transcribing', 'Wird transkribiert...', 'Transcribing...', false],
      ['done', 'Aufnahme starten', 'Start Recording', true],
      ['error', 'Aufnahme starten', 'Start Recording', true],
    ]
    for (const [state, de, en, enabled] of cases) {
      store.recordingState = state
      for (const [locale, name] of [['de', de], ['en', en]]) {
        setLocale(locale)
        await nextTick()
        const button = q('.mic-button')
        expect(getRole(button)).toBe('button')
        expect(computeAccessibleName(button), `${state} ${locale}`).toBe(name)
        expect(button.getAttribute('aria-disabled') === 'true', state).toBe(!enabled)
        // The same element stays the live region, so a screen reader hears each change.
        expect(q('.mic-label')).toBe(label)
      }
    }
    setLocale('de')
  })

  it('says the text was copied unless the program reports the chord sent', async () => {
    const store = mount()
    await flush()
    // what the program reports, auto-paste, locale, label, toast
    const cases = [
      [true, true, 'de', 'Fertig! Text wurde eingefügt.', 'Text wurde eingefügt'],
      [false, true, 'de', 'Fertig! Text wurde kopiert.', 'Text in die Zwischenablage kopiert'],
      [null, true, 'de', 'Fertig! Text wurde kopiert.', 'Text in die Zwischenablage kopiert'],
      [false, false, 'de', 'Fertig! Text wurde kopiert.', 'Text in die Zwischenablage kopiert'],
      [true, true, 'en', 'Done! Text has been pasted.', 'Text wurde eingefügt'],
      [false, true, 'en', 'Done! Text has been copied.', 'Text in die Zwischenablage kopiert'],
    ]
    for (const [report, autoPaste, locale, label, toast] of cases) {
      setLocale(locale)
      store.settings.auto_paste = autoPaste
      store.toasts.splice(0)
      shell.commands.stop_recording = () => {
        if (report !== null) shell.emit('dictation-pasted', report)
        return 'text'
      }
      q('.mic-button').click()
      await flush()
      q('.mic-button').click()
      await flush()
      await nextTick()
      expect(store.recordingState).toBe('done')
      expect(q('.mic-label').textContent).toBe(label)
      expect(store.toasts.map((t) => t.message)).toEqual([toast])
    }
    setLocale('de')
  })

  it('stays idle when the program refuses a start for a missing model', async () => {
    const store = mount()
    await flush()
    const missing = "Modell 'base' nicht gefunden. Bitte zuerst herunterladen."
    shell.commands.start_recording = () => {
      throw missing
    }
    q('.mic-button').click()
    await flush()
    await nextTick()
    expect(store.recordingState).toBe('idle')
    expect(q('.mic-button').className).toBe('mic-button status-idle')
    expect(q('.mic-label').textContent).toBe('Aufnahme starten')
    expect(q('.recording-area .btn')).toBeNull()
    expect([...root.querySelectorAll('.toast.toast-error')].map((t) => t.textContent.trim())).toEqual([missing])
    expect(root.querySelectorAll('.toast').length).toBe(1)
  })

  it('leaves toggle-recording to the shortcut field while it captures', async () => {
    const store = mount()
    await flush()
    store.capturingHotkey = true
    shell.emit('toggle-recording', null)
    await flush()
    expect(store.recordingState).toBe('idle')
    expect(shell.names()).not.toContain('start_recording')
    store.capturingHotkey = false
    shell.emit('toggle-recording', null)
    await flush()
    expect(store.recordingState).toBe('recording')
  })

  it('gives the document the language of its texts', async () => {
    const base = shell.commands.get_settings()
    shell.commands.get_settings = () => ({ ...base, ui_language: 'en' })
    mount()
    expect(document.documentElement.lang).toBe('de')
    await flush()
    await nextTick()
    expect(document.documentElement.lang).toBe('en')
    // A language without texts of its own shows the English ones.
    for (const [locale, lang] of [['de', 'de'], ['fr', 'en'], ['en', 'en'], ['de', 'de']]) {
      setLocale(locale)
      await nextTick()
      expect(document.documentElement.lang, locale).toBe(lang)
    }
  })

  it('announces toasts politely and errors at once', async () => {
    const store = mount()
    await flush()
    const container = q('.toast-container')
    // The polite region is there before the first toast.
    const announcer = q('.toast-announcer')
    expect([announcer.getAttribute('role'), announcer.getAttribute('aria-live')]).toEqual(['status', 'polite'])
    expect(announcer.children).toHaveLength(0)
    store.addToast('gespeichert', 'success')
    store.addToast('kaputt', 'error')
    store.addToast('abgebrochen', 'warning', 2000)
    await nextTick()
    const roles = [...container.querySelectorAll('.toast')].map((t) => [t.textContent.trim(), t.getAttribute('role')])
    expect(roles).toEqual([
      ['gespeichert', null],
      ['kaputt', 'alert'],
      ['abgebrochen', null],
    ])
    expect(q('.toast-announcer')).toBe(announcer)
    expect([...announcer.children].map((t) => t.textContent)).toEqual(['gespeichert', 'abgebrochen'])
    // Their texts are the program's own German ones, whatever the interface language.
    expect([container.getAttribute('lang'), announcer.getAttribute('lang')]).toEqual(['de', 'de'])
  })
})

describe('ToastContainer', () => {
  it('stacks toasts with type classes and icons, click removes', async () => {
    const store = mount()
    await flush()
    store.addToast('eins', 'success')
    store.addToast('zwei', 'error')
    store.addToast('drei', 'warning', 2000)
    store.addToast('vier', 'info')
    await nextTick()
    const toasts = [...root.querySelectorAll('.toast-container .toast')]
    expect(toasts.every((t) => t.classList.contains('toast-enter-active'))).toBe(true)
    const ownClasses = (t) => [...t.classList].filter((c) => !c.startsWith('toast-enter')).join(' ')
    expect(toasts.map((t) => [ownClasses(t), t.querySelector('span').textContent])).toEqual([
      ['toast toast-success', 'eins'],
      ['toast toast-error', 'zwei'],
      ['toast toast-warning', 'drei'],
      ['toast toast-info', 'vier'],
    ])
    for (const t of toasts) {
      const svg = t.querySelector('svg')
      expect([svg.getAttribute('width'), svg.getAttribute('height'), svg.getAttribute('viewBox')]).toEqual(['18', '18', '0 0 24 24'])
    }
    toasts[1].click()
    expect(store.toasts.map((t) => t.message)).toEqual(['eins', 'drei', 'vier'])
  })
})
