// Key rules of the shortcut capture field.
//
// hotkeyKeys.json lists, per key value as the page receives it, the text the field writes and
// the X keysym the program grabs for it: "named" are all the non-character keys the field takes,
// "characters" examples of single characters (any single character is taken), "nameless" keys
// the field refuses. The program's accelerator test reads the same file.
import keys from './hotkeyKeys.json'

// Pressed alone they make no shortcut; the field goes on waiting.
const MODIFIER_KEYS = new Set([
  'Control', 'Shift', 'Alt', 'AltGraph', 'Meta', 'Super', 'Hyper', 'OS', 'CapsLock', 'NumLock',
])

// Real X key events do not set metaKey for Super: WebKitGTK reports the key itself as "Super"
// (Hyper as "Hyper") and the keys pressed with it with metaKey false. So the field also
// remembers which Super keys are down. "Meta" is no Super here: X gives it for Shift+Alt.
// Ctrl, Alt and Shift arrive in the flags.
const SUPER_KEYS = new Set(['Super', 'Hyper', 'OS'])

// Keys that may form a shortcut on their own; everything else needs a modifier
// so that typing into other programs is not swallowed by the global grab.
const LONE_KEY = /^(f[1-9]|f1[0-2]|space|pause|scrolllock|insert|delete|home|end|pageup|pagedown)$/

const NAMED = new Map(keys.named.map(([key, text]) => [key, text]))

// Whether a key value is one of the Super keys (the field tracks their presses and releases).
export function isSuperKey(key) {
  return SUPER_KEYS.has(key)
}

function heldModifiers(event, superDown) {
  const state = (name) => typeof event.getModifierState === 'function' && event.getModifierState(name)
  const on = {
    super: superDown || event.metaKey || [...SUPER_KEYS].some(state),
    ctrl: event.ctrlKey,
    alt: event.altKey,
    shift: event.shiftKey,
  }
  return ['super', 'ctrl', 'alt', 'shift'].filter((m) => on[m])
}

// The text for a key value: a named key's name, a single character in lower case, else null
// (dead keys, "Unidentified", "Process", media keys, ...).
function keyText(key) {
  if (NAMED.has(key)) return NAMED.get(key)
  const chars = Array.from(String(key))
  if (chars.length !== 1) return null
  const lower = chars[0].toLowerCase()
  return Array.from(lower).length === 1 ? lower : chars[0]
}

// Decides what one key press means while the field captures; `superDown` says a Super key went
// down in the field and has not come up. Returns { action: 'cancel' } for Escape,
// { action: 'wait' } when the press does not make a shortcut, or { action: 'accept', hotkey }
// with the new text.
export function captureKey(event, superDown = false) {
  const key = event.key
  if (key === 'Escape') return { action: 'cancel' }
  if (MODIFIER_KEYS.has(key)) return { action: 'wait' }

  const name = keyText(key)
  if (name === null) return { action: 'wait' }
  const parts = heldModifiers(event, superDown)
  if (parts.length === 0 && !LONE_KEY.test(name)) return { action: 'wait' }
  parts.push(name)
  return { action: 'accept', hotkey: parts.join('+') }
}
