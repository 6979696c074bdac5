import { afterEach, describe, expect, it, vi } from 'vitest'
import { createApp } from 'vue'
import { createPinia } from 'pinia'
import { installFakeShell, deferred, storedSettings } from './helpers/fakeShell.js'

const { default: App } = await import('../src/App.vue')
const { i18n, setLocale } = await import('../src/i18n/index.js')
const { useAppStore } = await import('../src/stores/app.js')
const { computeAccessibleName, getRole } = await import('dom-accessibility-api')

// The whole window, as the program shows it, with the keyboard focus followed through actions
// that take away the focused control.

const catalogue = (downloaded) =>
  ['tiny', 'base', 'small'].map((name, i) => ({
    name,
    size_mb: 75 * (i + 1),
    description: `Modell ${name}`,
    url: `https://example.invalid/${name}`,
    downloaded: downloaded.includes(name),
  }))

function program({ downloaded = ['base', 'small'], words = ['Vue', 'Pinia'], entries = [1, 2, 3] } = {}) {
  const state = {
    downloaded: [...downloaded],
    words: [...words],
    entries: entries.map((id) => ({
      id,
      timestamp: `2026-12-1${id} 09:00:00`,
      raw_text: `Eintrag Nummer ${id}`,
      cleaned_text: null,
      model: 'base',
      duration_secs: id,
    })),
    download: null,
  }
  const commands = {
    detect_system_theme: () => 'light',
    get_settings: storedSettings,
    get_platform: () => 'linux',
    get_model_status: () => ({
      current_model: 'base',
      is_downloaded: state.downloaded.includes('base'),
      model_path: '/m/ggml-base.bin',
      available_models: catalogue(state.downloaded),
    }),
    list_audio_devices: () => [],
    list_monitors: () => [],
    get_stats: () => ({ today_recordings: 0, total_duration_secs: 0, total_recordings: 0, total_words: 0 }),
    get_history: () => ({ entries: state.entries.map((e) => ({ ...e })), next_id: 9 }),
    delete_history_entry: ({ id }) => {
      state.entries = state.entries.filter((e) => e.id !== id)
      return null
    },
    get_dictionary: () => ({ words: [...state.words] }),
    save_dictionary: () => null,
    save_settings: () => null,
    delete_model: ({ modelName }) => {
      state.downloaded = state.downloaded.filter((n) => n !== modelName)
      return null
    },
    download_model: ({ modelName }) => {
      state.download = deferred()
      return state.download.promise.then(() => {
        state.downloaded.push(modelName)
        return null
      })
    },
    check_ollama_status: () => ({ installed: false, running: false, models: [] }),
    start_recording: () => null,
    stop_recording: () => 'text',
    cancel_recording: () => null,
  }
  return { state, commands }
}

let app
let root
let shell

async function settle() {
  for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0))
}

async function mountWindow(options) {
  const { state, commands } = program(options)
  shell = installFakeShell(commands)
  root = document.createElement('div')
  document.body.appendChild(root)
  const pinia = createPinia()
  setLocale('de')
  app = createApp(App).use(pinia).use(i18n)
  app.mount(root)
  await settle()
  return { state, store: useAppStore(pinia) }
}

afterEach(() => {
  app?.unmount()
  root?.remove()
  delete window.murrelix
  setLocale('de')
})

const q = (css) => root.querySelector(css)
const qa = (css) => [...root.querySelectorAll(css)]
const focused = () => document.activeElement

async function openTab(id) {
  q(`.tab[data-tab="${id}"]`).click()
  await settle()
}

// Focus, then press as the keyboard does (Enter on a button clicks it).
async function press(el) {
  el.focus()
  expect(focused()).toBe(el)
  el.click()
  await settle()
}

// Each row: what to set up, the control pressed, and where the focus is afterwards.
const FOCUS_MOVES = [
  ['deleting a model focuses its row\'s new button', {}, 'models',
    () => qa('.model-card')[1].querySelector('.btn-danger'),
    () => qa('.model-card')[1].querySelector('.btn-primary'), 'Herunterladen base'],
  ['deleting a history entry focuses the next entry\'s delete button', {}, 'history',
    () => qa('.history-entry')[0].querySelector('.dict-remove'),
    () => qa('.history-entry')[0].querySelector('.dict-remove'), 'Löschen Eintrag Nummer 2'],
  ['deleting the last history entry in the list focuses the one before', {}, 'history',
    () => qa('.history-entry')[2].querySelector('.dict-remove'),
    () => qa('.history-entry')[1].querySelector('.dict-remove'), 'Löschen Eintrag Nummer 2'],
  ['deleting the only history entry focuses the history tab', { entries: [5] }, 'history',
    () => q('.history-entry .dict-remove'),
    () => q('.tab[data-tab="history"]'), 'Verlauf'],
  ['removing the last term focuses the term before', {}, 'dictionary',
    () => qa('.dict-remove')[1],
    () => qa('.dict-remove')[0], 'Löschen Vue'],
  ['removing the only term focuses the input', { words: ['Vue'] }, 'dictionary',
    () => q('.dict-remove'),
    () => q('.dict-add input'), 'Wörterbuch'],
]

describe('the keyboard focus after an action', () => {
  it.each(FOCUS_MOVES)('%s', async (_, options, tab, pressed, expected, name) => {
    await mountWindow(options)
    await openTab(tab)
    await press(pressed())
    expect(focused()).toBe(expected())
    expect(computeAccessibleName(focused())).toBe(name)
  })

  it('stays on "Herunterladen" while the download runs, then goes to the row\'s new button', async () => {
    const { state } = await mountWindow({ downloaded: ['base'] })
    await openTab('models')
    const button = qa('.model-card')[0].querySelector('.btn-primary')
    await press(button)
    // Unavailable, but still the focused control, with its tab stop.
    expect(focused()).toBe(button)
    expect(button.disabled).toBe(false)
    expect(button.getAttribute('aria-disabled')).toBe('true')
    expect(computeAccessibleName(button)).toBe('Wird heruntergeladen... tiny')
    button.click()
    await settle()
    expect(shell.names().filter((n) => n === 'download_model')).toHaveLength(1)

    state.download.resolve()
    await settle()
    expect(focused()).toBe(qa('.model-card')[0].querySelector('button'))
    expect(computeAccessibleName(focused())).toBe('Auswählen tiny')
  })

  it.each([
    ['"Abbrechen" during a recording', () => null],
    ['"OK" after a failed start', () => Promise.reject('Kein Mikrofon gefunden')],
  ])('%s gives the focus back to the microphone', async (_, start) => {
    const { store } = await mountWindow()
    shell.commands.start_recording = start
    vi.spyOn(console, 'error').mockImplementation(() => {})
    q('.mic-button').click()
    await settle()
    expect(store.recordingState).not.toBe('idle')
    await press(q('.recording-actions .btn'))
    expect(store.recordingState).toBe('idle')
    expect(focused()).toBe(q('.mic-button'))
  })

  it('leaves the focus alone when it is elsewhere', async () => {
    await mountWindow()
    await openTab('history')
    const other = qa('.history-entry')[2].querySelector('.btn-secondary')
    qa('.history-entry')[0].querySelector('.dict-remove').click()
    other.focus()
    await settle()
    expect(focused()).toBe(other)
  })
})

describe('the tab list', () => {
  const TABS = ['dashboard', 'general', 'models', 'ollama', 'dictionary', 'history', 'about']
  const key = (el, init) => {
    const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init })
    el.dispatchEvent(event)
    return event.defaultPrevented
  }

  // from, key, to
  it.each([
    ['dashboard', 'ArrowRight', 'general'],
    ['general', 'ArrowLeft', 'dashboard'],
    ['about', 'ArrowRight', 'dashboard'],
    ['dashboard', 'ArrowLeft', 'about'],
    ['models', 'Home', 'dashboard'],
    ['models', 'End', 'about'],
  ])('from %s, %s chooses %s and focuses it', async (from, pressed, to) => {
    await mountWindow()
    await openTab(from)
    q(`.tab[data-tab="${from}"]`).focus()
    expect(key(focused(), { key: pressed })).toBe(true)
    await settle()
    expect(focused()).toBe(q(`.tab[data-tab="${to}"]`))
    const tabs = qa('.tab')
    expect(tabs.map((t) => t.getAttribute('aria-selected'))).toEqual(TABS.map((id) => String(id === to)))
    // One stop of the Tab key: the chosen tab.
    expect(tabs.map((t) => t.tabIndex)).toEqual(TABS.map((id) => (id === to ? 0 : -1)))
    const panel = q('[role="tabpanel"]')
    expect(computeAccessibleName(panel)).toBe(computeAccessibleName(focused()))
  })

  it('is a tab list of seven named tabs whose panel is labelled by the chosen one', async () => {
    await mountWindow()
    expect(getRole(q('.tabs'))).toBe('tablist')
    const tabs = qa('.tabs > *')
    expect(tabs.map((t) => getRole(t))).toEqual(Array(7).fill('tab'))
    for (const [locale, names] of [
      ['de', ['Dashboard', 'Allgemein', 'Sprachmodell', 'Textbereinigung', 'Wörterbuch', 'Verlauf', 'Über Murrelix']],
      ['en', ['Dashboard', 'General', 'Speech Model', 'Text Cleanup', 'Dictionary', 'History', 'About Murrelix']],
    ]) {
      setLocale(locale)
      await settle()
      expect(tabs.map((t) => computeAccessibleName(t))).toEqual(names)
    }
    setLocale('de')
    await openTab('history')
    const panel = q('[role="tabpanel"]')
    expect(panel.getAttribute('aria-labelledby')).toBe(q('.tab[data-tab="history"]').id)
    expect(q('.tab[data-tab="history"]').getAttribute('aria-controls')).toBe(panel.id)
    expect(computeAccessibleName(panel)).toBe('Verlauf')
  })

  it('lets other keys and chords pass', async () => {
    await mountWindow()
    const tab = q('.tab[data-tab="dashboard"]')
    tab.focus()
    for (const init of [{ key: 'ArrowDown' }, { key: 'a' }, { key: 'ArrowRight', altKey: true }, { key: 'End', ctrlKey: true }]) {
      expect(key(tab, init), JSON.stringify(init)).toBe(false)
    }
    await settle()
    expect(q('.tab[aria-selected="true"]')).toBe(tab)
  })
})

describe('what the rows tell a screen reader', () => {
  const LONG = 'Dies ist ein sehr langer diktierter Text, der weit über den Anfang hinausgeht'

  // tab, control, German name, English name
  it.each([
    ['models', () => qa('.model-card')[0].querySelector('button'), 'Herunterladen tiny', 'Download tiny'],
    ['models', () => qa('.model-card')[1].querySelector('button'), 'Löschen base', 'Delete base'],
    ['models', () => qa('.model-card')[2].querySelector('button'), 'Auswählen small', 'Select small'],
    ['history', () => q('.history-actions .btn-secondary'), 'Kopieren Dies ist ein sehr langer diktierter…', 'Copy Dies ist ein sehr langer diktierter…'],
    ['history', () => q('.history-actions .dict-remove'), 'Löschen Dies ist ein sehr langer diktierter…', 'Delete Dies ist ein sehr langer diktierter…'],
  ])('%s: %#', async (tab, control, de, en) => {
    const { state } = await mountWindow({ entries: [1] })
    state.entries[0].cleaned_text = LONG
    await openTab(tab)
    for (const [locale, name] of [['de', de], ['en', en]]) {
      setLocale(locale)
      await settle()
      expect(getRole(control())).toBe('button')
      expect(computeAccessibleName(control())).toBe(name)
    }
  })

  it('reads a download\'s progress bar with its bounds and value', async () => {
    const { store } = await mountWindow()
    await openTab('models')
    store.downloadingModel = 'tiny'
    store.downloadProgress = 42
    await settle()
    const bar = q('.download-progress .progress-bar')
    expect(getRole(bar)).toBe('progressbar')
    expect(computeAccessibleName(bar)).toBe('tiny')
    expect(['aria-valuemin', 'aria-valuemax', 'aria-valuenow'].map((a) => bar.getAttribute(a))).toEqual(['0', '100', '42'])
    shell.emit('model-download-progress', 43)
    await settle()
    expect(bar.getAttribute('aria-valuenow')).toBe('43')
  })
})

describe('live regions', () => {
  it('puts each state\'s label anew into the state region, which stays', async () => {
    const { store } = await mountWindow()
    const region = q('.mic-label')
    expect(getRole(region)).toBe('status')
    const seen = [region.firstElementChild]
    // As when the program reported the chord sent.
    store.textPasted = true
    for (const [state, text] of [
      ['recording', 'Aufnahme läuft...'],
      ['transcribing', 'Wird transkribiert...'],
      ['done', 'Fertig! Text wurde eingefügt.'],
      ['idle', 'Aufnahme starten'],
    ]) {
      store.recordingState = state
      await settle()
      expect(q('.mic-label')).toBe(region)
      const label = region.firstElementChild
      expect(label.tagName).toBe('DIV')
      expect(label.textContent).toBe(text)
      // A new element: the screen reader is told of an addition to the region.
      expect(seen).not.toContain(label)
      seen.push(label)
    }
  })

  it('has the toast region in the tree before any toast, and each toast is an addition to it', async () => {
    const { store } = await mountWindow()
    const region = q('.toast-announcer')
    expect(region.children).toHaveLength(0)
    expect(getRole(region)).toBe('status')
    expect([region.getAttribute('aria-live'), region.getAttribute('aria-atomic')]).toEqual(['polite', 'false'])
    store.addToast('Verlauf gelöscht', 'success', 2000)
    store.addToast('Datei fehlt', 'error')
    store.addToast('Aufnahme abgebrochen', 'warning', 2000)
    await settle()
    expect(q('.toast-announcer')).toBe(region)
    // Blocks of their own: WebKit announces those, not a text that changes.
    expect([...region.children].map((t) => [t.tagName, t.textContent])).toEqual([
      ['DIV', 'Verlauf gelöscht'],
      ['DIV', 'Aufnahme abgebrochen'],
    ])
    store.removeToast(1)
    await settle()
    expect([...region.children].map((t) => t.textContent)).toEqual(['Aufnahme abgebrochen'])
  })

  it('names the shortcut field by its label and what it shows, in a name of its own', async () => {
    const { store } = await mountWindow()
    await openTab('general')
    const field = q('.hotkey-capture')
    // WebKit names a button by its content and leaves a label it points to aside.
    for (const [capturing, name] of [
      [false, 'Tastenkürzel ctrl+space'],
      [true, 'Tastenkürzel Tastenkombination drücken...'],
    ]) {
      if (capturing) field.click()
      await settle()
      expect(field.getAttribute('aria-label')).toBe(name)
      expect(computeAccessibleName(field)).toBe(name)
    }
    setLocale('en')
    await settle()
    expect(field.getAttribute('aria-label')).toBe('Keyboard Shortcut Tastenkombination drücken...')
    expect(store.settings.hotkey).toBe('ctrl+space')
  })
})
