import { afterEach, describe, expect, it } from 'vitest'
import { useAppStore } from '../../../stores/app.js'
import { fakeShell, mountPanel, openTab, settle } from './shell.js'

let wrapper
afterEach(() => wrapper?.unmount())

const twoMonitors = () => [
  { id: 0, name: 'eDP-1', width: 1920, height: 1080, x: 0, y: 0 },
  { id: 1, name: 'DP-1', width: 2560, height: 1440, x: 1920, y: 0 },
]

async function general(overrides) {
  const shell = fakeShell(overrides)
  ;({ wrapper } = await mountPanel(shell))
  await openTab(wrapper, 'general')
  return shell
}

const lastSaved = (shell) => shell.argsOf('save_settings').at(-1)?.newSettings

describe('general tab', () => {
  it('reloads the devices on every click and lists the default twice', async () => {
    const shell = await general()
    expect(shell.names().filter((n) => n === 'list_audio_devices')).toHaveLength(2)
    await openTab(wrapper, 'general')
    expect(shell.names().filter((n) => n === 'list_audio_devices')).toHaveLength(3)

    const select = wrapper.findAll('select')[0]
    expect(select.findAll('option').map((o) => [o.element.value, o.text()])).toEqual([
      ['', 'Standard'],
      ['alsa_input.usb', 'USB Mikrofon'],
      ['alsa_input.pci', 'Eingebautes Mikrofon (Standard)'],
    ])
    await select.setValue('alsa_input.pci')
    await settle()
    expect(lastSaved(shell).audio_device).toBe('alsa_input.pci')
  })

  it('hides the monitor choice with a single monitor', async () => {
    await general()
    expect(wrapper.text()).not.toContain('Aufnahme-Overlay Monitor')
  })

  it('offers each monitor by name and size with two monitors and stores the id as a number', async () => {
    const shell = await general({ list_monitors: twoMonitors })
    const select = wrapper.findAll('select')[1]
    expect(select.findAll('option').map((o) => o.element.textContent)).toEqual([
      'Standard (primärer Monitor)',
      'eDP-1 (1920x1080) ',
      'DP-1 (2560x1440) ',
    ])
    await select.setValue('1')
    await settle()
    expect(lastSaved(shell).overlay_monitor).toBe(1)
  })

  it('switches the interface language at once and saves it', async () => {
    const shell = await general()
    const uiSelect = wrapper.findAll('select')[2]
    expect(uiSelect.findAll('option').map((o) => o.element.value)).toEqual(['de', 'en'])
    await uiSelect.setValue('en')
    expect(wrapper.find('.tab-title').text()).toBe('General')
    await settle()
    expect(lastSaved(shell).ui_language).toBe('en')
  })

  it('flips auto-paste and saves the typed maximum on commit', async () => {
    const shell = await general()
    const toggle = wrapper.find('.toggle')
    expect(toggle.classes()).toContain('active')
    await toggle.trigger('click')
    await settle()
    expect(toggle.classes()).not.toContain('active')
    expect(lastSaved(shell).auto_paste).toBe(false)

    const input = wrapper.find('input[type="number"]')
    const saves = shell.argsOf('save_settings').length
    input.element.value = '700'
    await input.trigger('input')
    expect(useAppStore().settings.max_duration_secs).toBe(700)
    expect(shell.argsOf('save_settings')).toHaveLength(saves)
    await input.trigger('change')
    await settle()
    expect(lastSaved(shell).max_duration_secs).toBe(700)
  })
})

describe('maximum duration field', () => {
  // What the program's settings reader refuses: such a value must never be sent.
  it.each([
    ['30.5', ['3', '30', '30.', '30.5']],
    ['an emptied field', ['30', '3', '']],
    ['letters', ['abc']],
    ['a negative number', ['-1', '-10']],
    ['a number beyond 32 bits', ['4294967296']],
  ])('refuses %s once and keeps every later save working', async (_, typed) => {
    const shell = await general()
    const store = useAppStore()
    const input = wrapper.find('input[type="number"]')
    expect(input.element.value).toBe('300')

    for (const text of typed) {
      input.element.value = text
      await input.trigger('input')
    }
    await input.trigger('change')
    await settle()
    expect(store.settings.max_duration_secs).toBe(300)
    expect(input.element.value).toBe('300')
    expect(store.toasts.map((t) => [t.type, t.message])).toEqual([['error', 'Fehler beim Speichern der Einstellungen']])
    expect(shell.argsOf('save_settings')).toHaveLength(0)

    await wrapper.findAll('select')[3].setValue('dark')
    await settle()
    expect(shell.argsOf('save_settings')).toHaveLength(1)
    expect(lastSaved(shell)).toMatchObject({ theme: 'dark', max_duration_secs: 300 })
    expect(store.toasts).toHaveLength(1)
  })

  it('takes a whole number typed after a refused one', async () => {
    const shell = await general()
    const input = wrapper.find('input[type="number"]')
    input.element.value = '12.5'
    await input.trigger('input')
    await input.trigger('change')
    input.element.value = '45'
    await input.trigger('input')
    await input.trigger('change')
    await settle()
    expect(useAppStore().settings.max_duration_secs).toBe(45)
    expect(shell.argsOf('save_settings').map((a) => a.newSettings.max_duration_secs)).toEqual([45])
  })
})

describe('shortcut capture field', () => {
  const key = (field, init) => field.trigger('keydown', init)

  it('ignores keys until clicked, then takes a chord and saves it', async () => {
    const shell = await general()
    const field = wrapper.find('.hotkey-capture')
    expect(field.attributes('tabindex')).toBe('0')
    expect(field.text()).toBe('super+shift+s')

    await key(field, { key: 'A', ctrlKey: true, shiftKey: true })
    expect(shell.argsOf('save_settings')).toHaveLength(0)

    await field.trigger('click')
    expect(field.classes()).toContain('capturing')
    expect(field.find('.capture-hint').text()).toBe('Tastenkombination drücken...')

    await key(field, { key: 'Control', ctrlKey: true })
    await key(field, { key: 'a' })
    await key(field, { key: 'F13' })
    expect(field.classes()).toContain('capturing')

    await key(field, { key: 'A', ctrlKey: true, shiftKey: true })
    await settle()
    expect(field.classes()).not.toContain('capturing')
    expect(field.text()).toBe('ctrl+shift+a')
    expect(lastSaved(shell).hotkey).toBe('ctrl+shift+a')
  })

  it('collects held modifiers from the keys themselves, as real X events deliver them', async () => {
    const shell = await general()
    const field = wrapper.find('.hotkey-capture')
    const up = (init) => field.trigger('keyup', init)
    // As WebKitGTK reports xdotool's key strokes: Super without metaKey, Shift+Alt as "Meta"
    // whose release comes as "Alt".
    const superKey = { key: 'Super', code: 'OSLeft' }
    const shift = { key: 'Shift', code: 'ShiftLeft' }
    const control = { key: 'Control', code: 'ControlLeft' }
    const chords = [
      [[superKey, { key: ' ', code: 'Space' }], 'super+space'],
      [[superKey, shift, { key: 'S', code: 'KeyS', shiftKey: true }], 'super+shift+s'],
      [
        [shift, { key: 'Meta', code: 'AltLeft', metaKey: true, shiftKey: true }, { key: 'X', altKey: true, shiftKey: true }],
        'alt+shift+x',
        [shift, { key: 'Alt', code: 'AltLeft' }],
      ],
      [[control, { key: 'Alt', code: 'AltLeft', ctrlKey: true }, { key: 'r', ctrlKey: true, altKey: true }], 'ctrl+alt+r'],
      [[control, { key: 'Enter', code: 'Enter', ctrlKey: true }], 'ctrl+enter'],
      [
        [{ key: 'Hyper', code: 'Unidentified' }, { key: 'a', code: 'KeyA' }],
        'super+a',
        [{ key: 'Unidentified', code: 'Unidentified' }],
      ],
    ]
    for (const [presses, hotkey, releases] of chords) {
      await field.trigger('click')
      for (const init of presses) await key(field, init)
      for (const init of releases ?? [...presses].reverse()) await up(init)
      await settle()
      expect(lastSaved(shell).hotkey).toBe(hotkey)
    }
    // A modifier let go, or one whose release went elsewhere while the window lost the focus,
    // is held no more. The field stays the page's focus then (the blur is the window's), and
    // goes on capturing.
    field.element.focus()
    await field.trigger('click')
    await key(field, { key: 'Super', code: 'OSLeft' })
    await field.trigger('blur')
    await key(field, { key: 'Dead', ctrlKey: true })
    await key(field, { key: 'Unidentified', ctrlKey: true })
    expect(field.classes()).toContain('capturing')
    await key(field, { key: 'a', ctrlKey: true })
    await settle()
    expect(lastSaved(shell).hotkey).toBe('ctrl+a')
  })

  it('keeps the old shortcut on Escape', async () => {
    const shell = await general()
    const field = wrapper.find('.hotkey-capture')
    await field.trigger('click')
    await key(field, { key: 'Escape' })
    await settle()
    expect(field.classes()).not.toContain('capturing')
    expect(field.text()).toBe('super+shift+s')
    expect(shell.argsOf('save_settings')).toHaveLength(0)
  })

  it('stops the default action of keys it handles, and only those', async () => {
    await general()
    const field = wrapper.find('.hotkey-capture')
    const press = (init) => {
      const event = new KeyboardEvent('keydown', { ...init, bubbles: true, cancelable: true })
      field.element.dispatchEvent(event)
      return event.defaultPrevented
    }
    expect(press({ key: 'Tab' })).toBe(false)
    await field.trigger('click')
    expect(press({ key: 'Tab' })).toBe(true)
  })

  // The page leaves the shortcut's event alone exactly while the field captures.
  it.each([
    ['its tab is left', async () => openTab(wrapper, 'about')],
    ['the focus moves to another control', async () => wrapper.findAll('select')[0].element.focus()],
    ['it loses the focus to the page', async () => wrapper.find('.hotkey-capture').element.blur()],
  ])('ends capturing when %s', async (_, leave) => {
    await general()
    const store = useAppStore()
    const field = wrapper.find('.hotkey-capture')
    field.element.focus()
    await field.trigger('click')
    expect(field.classes()).toContain('capturing')
    expect(store.capturingHotkey).toBe(true)
    await leave()
    await settle()
    expect(store.capturingHotkey).toBe(false)
    await openTab(wrapper, 'general')
    expect(wrapper.find('.hotkey-capture').classes()).not.toContain('capturing')
    expect(wrapper.find('.hotkey-capture').text()).toBe('super+shift+s')
  })
})
