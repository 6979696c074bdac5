import { describe, expect, it } from 'vitest'
import { captureKey } from '../hotkey.js'
import keys from '../hotkeyKeys.json'

const press = (key, mods = {}) => ({ key, metaKey: false, ctrlKey: false, altKey: false, shiftKey: false, ...mods })

describe('shortcut capture', () => {
  it.each([
    ['Ctrl+Shift+A', press('A', { ctrlKey: true, shiftKey: true }), 'ctrl+shift+a'],
    ['Super+Space', press(' ', { metaKey: true }), 'super+space'],
    ['lone F5', press('F5'), 'f5'],
    ['lone F12', press('F12'), 'f12'],
    ['lone space', press(' '), 'space'],
    ['lone PageDown', press('PageDown'), 'pagedown'],
    ['modifiers in fixed order', press('r', { shiftKey: true, altKey: true, ctrlKey: true, metaKey: true }), 'super+ctrl+alt+shift+r'],
    ['arrow names', press('ArrowLeft', { altKey: true }), 'alt+left'],
    ['modifier with F13', press('F13', { ctrlKey: true }), 'ctrl+f13'],
  ])('%s is accepted', (_name, event, hotkey) => {
    expect(captureKey(event)).toEqual({ action: 'accept', hotkey })
  })

  it.each([
    ['lone A', press('a')],
    ['lone F13', press('F13')],
    ['lone Enter', press('Enter')],
    ['lone F1 with a prefix-like name', press('F1x')],
    ['Ctrl alone', press('Control', { ctrlKey: true })],
    ['Shift alone', press('Shift', { shiftKey: true })],
    ['Super alone', press('Meta', { metaKey: true })],
  ])('%s keeps waiting', (_name, event) => {
    expect(captureKey(event)).toEqual({ action: 'wait' })
  })

  it('Escape cancels, also with modifiers held', () => {
    expect(captureKey(press('Escape'))).toEqual({ action: 'cancel' })
    expect(captureKey(press('Escape', { ctrlKey: true }))).toEqual({ action: 'cancel' })
  })

  it('counts Super as held from its own key, not only from the flags', () => {
    // WebKitGTK under X: Super comes as key "Super", and the keys after it carry metaKey false.
    expect(captureKey(press(' '), true)).toEqual({ action: 'accept', hotkey: 'super+space' })
    expect(captureKey(press('S', { shiftKey: true }), true)).toEqual({ action: 'accept', hotkey: 'super+shift+s' })
    const superState = { ...press(' '), getModifierState: (name) => name === 'Super' }
    expect(captureKey(superState)).toEqual({ action: 'accept', hotkey: 'super+space' })
    for (const modifier of ['Super', 'Hyper', 'OS', 'AltGraph', 'CapsLock', 'NumLock']) {
      expect(captureKey(press(modifier, { ctrlKey: true }), true)).toEqual({ action: 'wait' })
    }
  })

  // The same list feeds the program's accelerator test: what is taken here must parse there.
  it.each([...keys.named, ...keys.characters])('%j with a modifier writes its listed name', (key, text) => {
    expect(captureKey(press(key, { ctrlKey: true }))).toEqual({ action: 'accept', hotkey: `ctrl+${text}` })
  })

  it.each(keys.nameless)('%s has no name and keeps the field waiting', (key) => {
    expect(captureKey(press(key, { ctrlKey: true, altKey: true }))).toEqual({ action: 'wait' })
  })
})
