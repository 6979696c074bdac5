import { vi } from 'vitest'

// Stands in for the object the shell injects into every page.
// `commands` maps a command name to a function of the arguments; its return value (or a
// promise) is the reply, a thrown value the rejection. Unknown names are rejected as the
// shell does.
export function installFakeShell(commands = {}) {
  const calls = []
  const listeners = {}
  const shell = {
    commands,
    calls,
    listeners,
    names: () => calls.map((c) => c.name),
    emit(name, payload) {
      for (const fn of listeners[name] || []) fn({ event: name, payload })
    },
  }
  window.murrelix = {
    core: {
      invoke: vi.fn((name, args) => {
        calls.push({ name, args })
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
