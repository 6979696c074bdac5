import { vi } from 'vitest'

// The one stand-in for the object the shell injects into every page, for every front-end test.
// `commands` maps a command name to a function of the arguments; its return value (or a
// promise) is the reply, a thrown value the rejection. Unknown names are rejected as the
// shell does. Each call is recorded with a copy of its arguments as they were sent (the stores
// send reactive objects that change afterwards).
export function installFakeShell(commands = {}) {
  const calls = []
  const listeners = {}
  const shell = {
    commands,
    calls,
    listeners,
    names: () => calls.map((c) => c.name),
    argsOf: (name) => calls.filter((c) => c.name === name).map((c) => c.args),
    emit(name, payload) {
      for (const fn of listeners[name] || []) fn({ event: name, payload })
    },
  }
  window.murrelix = {
    core: {
      invoke: vi.fn((name, args) => {
        calls.push({ name, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) })
        const fn = shell.commands[name]
        if (!fn) return Promise.reject(`Command ${name} not found`)
        try {
          return Promise.resolve(fn(args))
        } catch (err) {
          return Promise.reject(err)
        }
      }),
    },
    event: {
      listen: vi.fn(async (name, fn) => {
        calls.push({ name: 'listen:' + name })
        ;(listeners[name] ||= []).push(fn)
        return () => {}
      }),
      unlisten: vi.fn(),
    },
    shell: { open: vi.fn(async () => {}) },
  }
  shell.open = window.murrelix.shell.open
  return shell
}

// A reply the test settles by hand.
export function deferred() {
  let resolve, reject
  const promise = new Promise((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

export async function flush() {
  for (let i = 0; i < 20; i++) await Promise.resolve()
}

// The settings as the program stores them, for `get_settings`.
export function storedSettings() {
  return {
    model: 'base', language: 'de', hotkey: 'ctrl+space', ui_language: 'de', theme: 'system',
    max_duration_secs: 300, auto_paste: true, ollama_enabled: false, ollama_model: 'llama3.2',
    tone_filter: false, audio_device: '', overlay_monitor: -1,
  }
}
