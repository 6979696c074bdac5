import { afterEach, describe, expect, it } from 'vitest'
import { computeAccessibleDescription, computeAccessibleName, getRole } from 'dom-accessibility-api'
import { i18n } from '../../../i18n/index.js'
import { useAppStore } from '../../../stores/app.js'
import { fakeShell, mountPanel, openTab, settle } from './shell.js'

let wrapper
afterEach(() => {
  wrapper?.unmount()
  i18n.global.locale.value = 'de'
})

const running = () => ({
  installed: true,
  running: true,
  models: [{ name: 'llama3.2:latest', size_gb: 1.9, modified_at: '2026-11-30' }],
})

// Two monitors, so that every row of the general tab is there.
async function panel(overrides = {}) {
  const shell = fakeShell({
    list_monitors: () => [
      { id: 0, name: 'eDP-1', width: 1920, height: 1080, x: 0, y: 0 },
      { id: 1, name: 'DP-1', width: 2560, height: 1440, x: 1920, y: 0 },
    ],
    check_ollama_status: running,
    get_dictionary: () => ({ words: ['Vue', 'Pinia'] }),
    save_dictionary: () => null,
    get_history: () => ({
      entries: [{ id: 4, timestamp: '2026-12-14 09:00:00', raw_text: 'hallo welt', cleaned_text: 'Hallo Welt.', model: 'base', duration_secs: 2 }],
      next_id: 5,
    }),
    ...overrides,
  })
  ;({ wrapper } = await mountPanel(shell))
  return shell
}

// Each case mounts the whole panel and walks its tabs; a busy machine needs the time.
const SLOW = { timeout: 30000 }

const control = (css, index) => wrapper.findAll(css)[index]?.element

// What a screen reader is told about each control: role, name and description in German and
// English. The keyboard reaches every one of them.
const CONTROLS = [
  ['general', 'select', 0, 'combobox', ['Eingabegerät', 'Input Device']],
  ['general', 'select', 1, 'combobox', ['Aufnahme-Overlay Monitor', 'Recording Overlay Monitor']],
  ['general', 'select', 2, 'combobox', ['Erkennungssprache', 'Recognition Language']],
  ['general', 'select', 3, 'combobox', ['Oberfläche', 'Interface']],
  ['general', 'select', 4, 'combobox', ['Design', 'Theme']],
  ['general', '.hotkey-capture', 0, 'button', ['Tastenkürzel super+shift+s', 'Keyboard Shortcut super+shift+s']],
  [
    'general', '.toggle', 0, 'switch', ['Automatisch einfügen', 'Auto-paste'],
    [
      'Text wird nach der Erkennung automatisch in das aktive Fenster eingefügt',
      'Text will be automatically pasted into the active window after recognition',
    ],
  ],
  ['general', 'input[type="number"]', 0, 'spinbutton', ['Maximale Aufnahmedauer', 'Maximum Recording Duration'], ['Sekunden', 'seconds']],
  ['ollama', '.toggle', 0, 'switch', ['Textbereinigung aktivieren', 'Enable text cleanup']],
  [
    'ollama', '.toggle', 1, 'switch', ['Tonfilter', 'Tone filter'],
    [
      'Wandelt aggressive oder emotionale Sprache in sachliche, professionelle Formulierungen um. Der Inhalt bleibt erhalten, nur der Ton wird entschärft.',
      'Converts aggressive or emotional language into factual, professional phrasing. The content stays the same, only the tone is de-escalated.',
    ],
  ],
  ['ollama', '.ollama-model-card.active .btn-secondary', 0, 'button', ['Auf neuere Version prüfen llama3.2', 'Check for newer version llama3.2']],
  ['ollama', '.ollama-model-card.active .btn-danger', 0, 'button', ['Modell deinstallieren llama3.2', 'Uninstall model llama3.2']],
  ['ollama', '.ollama-model-card .btn-primary', 0, 'button', ['Modell herunterladen mistral', 'Download model mistral']],
  [
    'dictionary', '.dict-add input', 0, 'textbox', ['Wörterbuch', 'Dictionary'],
    [
      'Fachbegriffe, Namen und Abkürzungen die Murrelix besser erkennen soll. Die Wörter werden als Kontext an die Spracherkennung übergeben.',
      'Technical terms, names and abbreviations that Murrelix should recognize better. The words are passed as context to the speech recognition.',
    ],
  ],
  ['dictionary', '.dict-remove', 0, 'button', ['Löschen Vue', 'Delete Vue'], ['Vue', 'Vue']],
  ['dictionary', '.dict-remove', 1, 'button', ['Löschen Pinia', 'Delete Pinia'], ['Pinia', 'Pinia']],
  ['history', '.history-actions .btn-secondary', 0, 'button', ['Kopieren Hallo Welt.', 'Copy Hallo Welt.']],
  ['history', '.history-actions .dict-remove', 0, 'button', ['Löschen Hallo Welt.', 'Delete Hallo Welt.'], ['Hallo Welt.', 'Hallo Welt.']],
  ['about', '.tab', 6, 'tab', ['Über Murrelix', 'About Murrelix']],
]

describe('controls for the keyboard and screen readers', SLOW, () => {
  it.each(CONTROLS)('%s: %s #%i is a %s named %j', async (tab, css, index, role, names, descriptions) => {
    await panel()
    await openTab(wrapper, tab)
    for (const [i, locale] of ['de', 'en'].entries()) {
      i18n.global.locale.value = locale
      await settle()
      const el = control(css, index)
      expect(el, css).toBeDefined()
      expect(getRole(el)).toBe(role)
      expect(computeAccessibleName(el)).toBe(names[i])
      if (descriptions) expect(computeAccessibleDescription(el)).toBe(descriptions[i])
      expect(el.tabIndex).toBe(0)
    }
  })

  // Every tab in every state of the clean-up page: nothing the pointer can use is left without
  // a name or out of the tab order; of the tabs only the chosen one is a stop, the arrow keys
  // reach the others.
  it.each([
    ['server running', running()],
    ['server not installed', { installed: false, running: false, models: [] }],
    ['server stopped', { installed: true, running: false, models: [] }],
    ['no status yet', null],
  ])('every control of every tab has a name and a tab stop (%s)', async (_, status) => {
    await panel({ check_ollama_status: () => status })
    for (const tab of ['dashboard', 'general', 'models', 'ollama', 'dictionary', 'history', 'about']) {
      await openTab(wrapper, tab)
      const clickable = [...wrapper.element.querySelectorAll('button, select, input, a, .toggle, .hotkey-capture')]
      expect(clickable.length).toBeGreaterThan(0)
      for (const el of clickable) {
        expect(computeAccessibleName(el), `${tab}: ${el.outerHTML.slice(0, 80)}`).not.toBe('')
        const otherTab = el.getAttribute('role') === 'tab' && el.getAttribute('aria-selected') !== 'true'
        expect(el.tabIndex, `${tab}: ${el.outerHTML.slice(0, 80)}`).toBe(otherTab ? -1 : 0)
      }
    }
  })
})

describe('switches', SLOW, () => {
  const down = (el, init) => {
    const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init })
    el.dispatchEvent(event)
    return event.defaultPrevented
  }

  // tab, switch, key, the setting it flips
  it.each([
    ['general', 0, ' ', 'auto_paste'],
    ['general', 0, 'Enter', 'auto_paste'],
    ['ollama', 0, ' ', 'ollama_enabled'],
    ['ollama', 1, 'Enter', 'tone_filter'],
  ])('%s switch #%i flips %j and saves %s', async (tab, index, key, field) => {
    const shell = await panel()
    await openTab(wrapper, tab)
    const store = useAppStore()
    const el = control('.toggle', index)
    const before = store.settings[field]
    expect(el.getAttribute('aria-checked')).toBe(String(before))

    expect(down(el, { key })).toBe(true)
    await settle()
    expect(store.settings[field]).toBe(!before)
    expect(el.getAttribute('aria-checked')).toBe(String(!before))
    expect(el.classList.contains('active')).toBe(!before)
    expect(shell.argsOf('save_settings').at(-1).newSettings[field]).toBe(!before)

    // A held-down key flips nothing more; other keys and chords pass by untouched.
    const saves = shell.argsOf('save_settings').length
    expect(down(el, { key, repeat: true })).toBe(true)
    for (const init of [{ key: 'Tab' }, { key: 'a' }, { key, ctrlKey: true }]) {
      expect(down(el, init), JSON.stringify(init)).toBe(false)
    }
    await settle()
    expect(store.settings[field]).toBe(!before)
    expect(shell.argsOf('save_settings')).toHaveLength(saves)
  })
})

describe('shortcut field from the keyboard', SLOW, () => {
  const press = async (field, init) => {
    const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init })
    field.element.dispatchEvent(event)
    await settle()
    return event.defaultPrevented
  }

  it.each([' ', 'Enter'])('%j starts capturing, and the next chord is taken', async (key) => {
    const shell = await panel()
    await openTab(wrapper, 'general')
    const field = wrapper.find('.hotkey-capture')
    expect(await press(field, { key })).toBe(true)
    expect(field.classes()).toContain('capturing')
    expect(computeAccessibleName(field.element)).toBe('Tastenkürzel Tastenkombination drücken...')
    // The starting key, held down, is not taken as the shortcut.
    expect(await press(field, { key, repeat: true })).toBe(true)
    expect(field.classes()).toContain('capturing')
    expect(await press(field, { key: 'F5' })).toBe(true)
    expect(field.classes()).not.toContain('capturing')
    expect(shell.argsOf('save_settings').at(-1).newSettings.hotkey).toBe('f5')
  })

  it('other keys, and Enter or Space with a modifier, do not start it', async () => {
    const shell = await panel()
    await openTab(wrapper, 'general')
    const field = wrapper.find('.hotkey-capture')
    for (const init of [{ key: 'a' }, { key: 'Tab' }, { key: 'Escape' }, { key: 'Enter', ctrlKey: true }, { key: ' ', shiftKey: true }]) {
      expect(await press(field, init), JSON.stringify(init)).toBe(false)
      expect(field.classes()).not.toContain('capturing')
    }
    expect(shell.argsOf('save_settings')).toHaveLength(0)
  })
})
