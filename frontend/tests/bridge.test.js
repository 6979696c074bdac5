import { describe, it, expect, afterEach, vi } from 'vitest'
import { invoke, listen, openUrl } from '../src/bridge.js'

afterEach(() => {
  delete window.murrelix
})

const doors = [
  ['invoke', () => invoke('get_settings'), (api) => api.core.invoke],
  ['listen', () => listen('toggle-recording', () => {}), (api) => api.event.listen],
  ['openUrl', () => openUrl('https://example.org/'), (api) => api.shell.open],
]

function shellWith(fn) {
  window.murrelix = { core: { invoke: fn }, event: { listen: fn }, shell: { open: fn } }
  return window.murrelix
}

describe('bridge', () => {
  it.each(doors)('%s without the shell object is rejected with the German text', async (_name, call) => {
    await expect(call()).rejects.toBe('Die Verbindung zum Programm fehlt')
  })

  it.each(doors)('%s that throws at once is rejected with what was thrown, not thrown', async (_name, call) => {
    shellWith(() => {
      throw 'Befehl abgelehnt'
    })
    let result
    expect(() => (result = call())).not.toThrow()
    await expect(result).rejects.toBe('Befehl abgelehnt')
  })

  it.each(doors)('%s passes on the shell\'s answer and its rejection unchanged', async (_name, call, door) => {
    const api = shellWith(vi.fn(() => 'ja'))
    await expect(call()).resolves.toBe('ja')
    door(api).mockImplementation(() => Promise.reject('nein'))
    await expect(call()).rejects.toBe('nein')
  })

  it('hands the command its name and an empty argument object by default', async () => {
    const api = shellWith(vi.fn(async () => null))
    await invoke('get_stats')
    await invoke('delete_model', { modelName: 'base' })
    expect(api.core.invoke.mock.calls).toEqual([['get_stats', {}], ['delete_model', { modelName: 'base' }]])
  })
})
