import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'

const html = readFileSync(resolve(__dirname, '../public/overlay.html'), 'utf8')
const parsed = new DOMParser().parseFromString(html, 'text/html')
const script = parsed.querySelector('script').textContent

let listeners
let random

// Puts the overlay page into the test document and runs its inline script as the web view would.
function load({ withShell = true } = {}) {
  document.head.innerHTML = parsed.head.innerHTML
  document.body.innerHTML = parsed.body.innerHTML
  listeners = {}
  if (withShell) {
    window.murrelix = {
      event: {
        listen: vi.fn(async (name, fn) => {
          listeners[name] = fn
          return () => {}
        }),
      },
    }
  } else {
    delete window.murrelix
  }
  new Function(script)()
}

const send = (name, payload) => listeners[name]({ event: name, payload })
// A level is drawn on the next 100 ms step of the animations (at most 101 ms away).
const STEP = 101
const showLevel = (value) => {
  send('audio-level', value)
  vi.advanceTimersByTime(STEP)
}
const timer = () => document.getElementById('timer').textContent
const status = () => document.getElementById('status').textContent
const box = () => document.getElementById('overlay').className
const bars = () => [...document.querySelectorAll('.wave-bar')]
const heights = () => bars().map((b) => parseFloat(b.style.height))

beforeEach(() => {
  vi.useFakeTimers()
  random = vi.spyOn(Math, 'random').mockReturnValue(0.5)
})

afterEach(() => {
  vi.useRealTimers()
  delete window.murrelix
})

describe('overlay document', () => {
  it('is self-contained with the load-time look', () => {
    expect(parsed.documentElement.getAttribute('lang')).toBe('de')
    expect(parsed.title).toBe('Murrelix Overlay')
    expect(parsed.querySelectorAll('link, script[src], img, iframe')).toHaveLength(0)
    expect(html).not.toMatch(/@import|url\(/)
    load()
    expect(bars()).toHaveLength(7)
    expect([box(), status(), timer()]).toEqual(['overlay', 'Aufnahme...', '00:00'])
    expect(Object.keys(listeners).sort()).toEqual(['audio-level', 'overlay-state'])
  })

  it('without the shell object it keeps the load-time look', () => {
    expect(() => load({ withShell: false })).not.toThrow()
    expect([box(), status(), timer()]).toEqual(['overlay', 'Aufnahme...', '00:00'])
  })
})

describe('level bars', () => {
  it.each([
    [0.0, 'rgb(10, 132, 255)'],
    [0.175, 'rgb(5, 172, 255)'],
    [0.35, 'rgb(0, 212, 255)'],
    [0.425, 'rgb(20, 215, 203)'],
    [0.65, 'rgb(80, 224, 48)'],
    [0.8, 'rgb(155, 155, 55)'],
    [1.0, 'rgb(255, 64, 64)'],
  ])('level %s colours every bar %s', (level, color) => {
    load()
    showLevel(level)
    expect(new Set(bars().map((b) => b.style.backgroundColor))).toEqual(new Set([color]))
  })

  it('heights follow the root of the level, the factors and the jitter, at least 3 px', () => {
    load()
    random.mockReturnValue(0.5) // jitter 1.0
    showLevel(0.25)
    const factors = [0.6, 0.85, 1.0, 0.7, 0.9, 0.75, 0.65]
    heights().forEach((h, i) => expect(h).toBeCloseTo(Math.max(3, 0.5 * 26 * factors[i]), 6))

    showLevel(0)
    expect(heights()).toEqual([3, 3, 3, 3, 3, 3, 3])

    random.mockReturnValue(0.999999)
    showLevel(0.01)
    expect(Math.max(...heights())).toBe(3)

    random.mockReturnValue(0)
    showLevel(0.0512)
    expect(Math.min(...heights())).toBeGreaterThan(3)

    showLevel(1)
    expect(heights()[0]).toBeCloseTo(13.26, 6)
    random.mockReturnValue(0.999999)
    showLevel(1)
    expect(heights()[2]).toBeLessThan(29.9)
    expect(heights()[2]).toBeGreaterThan(29.89)
  })

  it('draws a fresh jitter per bar', () => {
    load()
    let n = 0
    random.mockImplementation(() => [0, 0.999][n++ % 2])
    showLevel(1)
    const h = heights()
    expect(h[0]).toBeCloseTo(26 * 0.6 * 0.85, 6)
    expect(h[1]).toBeCloseTo(26 * 0.85 * (0.85 + 0.3 * 0.999), 6)
  })
})

describe('phases and timer', () => {
  it('counts while recording and formats minutes and seconds', async () => {
    load()
    send('overlay-state', 'recording')
    expect([box(), status(), timer()]).toEqual(['overlay recording', 'Aufnahme...', '00:00'])
    const at = []
    for (const ticks of [59, 1, 5, 3535, 2400]) {
      vi.advanceTimersByTime(ticks * 1000)
      at.push(timer())
    }
    expect(at).toEqual(['00:59', '01:00', '01:05', '60:00', '100:00'])
  })

  it('a second "recording" restarts from 00:00 with one interval', () => {
    load()
    send('overlay-state', 'recording')
    vi.advanceTimersByTime(7000)
    send('overlay-state', 'recording')
    expect(timer()).toBe('00:00')
    vi.advanceTimersByTime(1000)
    expect(timer()).toBe('00:01')
    vi.advanceTimersByTime(1000)
    expect(timer()).toBe('00:02')
  })

  it('transcribing freezes the time; cleaning and done keep it', () => {
    load()
    send('overlay-state', 'recording')
    showLevel(0.9)
    vi.advanceTimersByTime(4000 - STEP)
    send('overlay-state', 'transcribing')
    expect([box(), status(), timer()]).toEqual(['overlay transcribing', 'Wird transkribiert...', '00:04'])
    expect(heights()).toEqual([3, 3, 3, 3, 3, 3, 3])
    vi.advanceTimersByTime(3000)
    showLevel(1)
    expect(heights()[2]).toBeGreaterThan(3)
    send('overlay-state', 'cleaning')
    expect([box(), status(), timer()]).toEqual(['overlay transcribing', 'Text wird bereinigt...', '00:04'])
    expect(heights()).toEqual([3, 3, 3, 3, 3, 3, 3])
    send('overlay-state', 'done')
    vi.advanceTimersByTime(3000)
    expect([box(), status(), timer()]).toEqual(['overlay done', 'Fertig!', '00:04'])
  })

  it('an unknown phase only resets the look and leaves the timer running', () => {
    load()
    send('overlay-state', 'recording')
    vi.advanceTimersByTime(2000)
    send('overlay-state', 'bogus')
    expect([box(), status()]).toEqual(['overlay', 'Aufnahme...'])
    vi.advanceTimersByTime(1000)
    expect(timer()).toBe('00:03')
  })

  it('cleaning does not touch a running timer', () => {
    load()
    send('overlay-state', 'recording')
    send('overlay-state', 'cleaning')
    vi.advanceTimersByTime(2000)
    expect(timer()).toBe('00:02')
  })
})

describe('drawing only what changes', () => {
  // Every write of a bar's style is a new frame of the box, even with the same value.
  function styleWrites(run) {
    const writes = []
    const observer = new MutationObserver((records) => writes.push(...records))
    bars().forEach((b) => observer.observe(b, { attributes: true, attributeFilter: ['style'] }))
    run()
    writes.push(...observer.takeRecords())
    observer.disconnect()
    return writes.length
  }

  it.each([
    ['silence', [0, 0, 0]],
    ['the same level with the same jitter', [0.5, 0.5, 0.5]],
  ])('the level bars are not written again for %s', (_, levels) => {
    load()
    send('overlay-state', 'recording')
    showLevel(levels[0])
    const before = heights()
    expect(styleWrites(() => levels.slice(1).forEach(showLevel))).toBe(0)
    expect(heights()).toEqual(before)
  })

  it('a new level is drawn on the next step', () => {
    load()
    showLevel(0)
    expect(styleWrites(() => send('audio-level', 0.8))).toBe(0)
    expect(styleWrites(() => vi.advanceTimersByTime(STEP))).toBeGreaterThan(0)
    expect(new Set(bars().map((b) => b.style.backgroundColor))).toEqual(new Set(['rgb(155, 155, 55)']))
  })

  it('levels within one step are drawn once, the latest with its own jitter', () => {
    load()
    showLevel(0)
    random.mockClear()
    random.mockReturnValue(0.5) // jitter 1.0
    send('audio-level', 1)
    send('audio-level', 0.25)
    vi.advanceTimersByTime(STEP)
    const factors = [0.6, 0.85, 1.0, 0.7, 0.9, 0.75, 0.65]
    heights().forEach((h, i) => expect(h).toBeCloseTo(Math.max(3, 0.5 * 26 * factors[i]), 6))
    expect(new Set(bars().map((b) => b.style.backgroundColor))).toEqual(new Set(['rgb(3, 189, 255)']))
    expect(random).toHaveBeenCalledTimes(bars().length) // one draw
  })

  it('a level is drawn just after the dot animation\'s own step', () => {
    load()
    document.querySelector('.rec-dot').getAnimations = () => [{ currentTime: 1230 }]
    send('audio-level', 0.8)
    vi.advanceTimersByTime(70)
    expect(heights()).toEqual([NaN, NaN, NaN, NaN, NaN, NaN, NaN])
    vi.advanceTimersByTime(1)
    expect(Math.min(...heights())).toBeGreaterThan(3)
  })

  // A CSS step and a bar write a millisecond apart are two frames; written in one task they are one.
  it('while recording, the page steps the dot itself and draws a level in the same task', () => {
    load()
    const pulse = { currentTime: 1230, playState: 'running', pause: vi.fn(), play: vi.fn() }
    pulse.pause.mockImplementation(() => { pulse.playState = 'paused' })
    pulse.play.mockImplementation(() => { pulse.playState = 'running' })
    document.querySelector('.rec-dot').getAnimations = () => [pulse]
    send('overlay-state', 'recording')
    expect([pulse.pause.mock.calls.length, pulse.currentTime]).toEqual([1, 1230])
    const observer = new MutationObserver(() => {})
    bars().forEach((b) => observer.observe(b, { attributes: true, attributeFilter: ['style'] }))
    const written = () => observer.takeRecords().length > 0
    send('audio-level', 0.8)
    vi.advanceTimersByTime(69)
    expect([pulse.currentTime, written()]).toEqual([1230, false])
    vi.advanceTimersByTime(1)
    expect([pulse.currentTime, written()]).toEqual([1300, true])
    expect(Math.min(...heights())).toBeGreaterThan(3)
    // Without a new level the dot goes on and the bars are not written.
    const seen = []
    for (const level of [null, null, null, 0.2]) {
      if (level !== null) send('audio-level', level)
      vi.advanceTimersByTime(100)
      seen.push([pulse.currentTime, written()])
    }
    observer.disconnect()
    expect(seen).toEqual([[1400, false], [1500, false], [1600, false], [1700, true]])
    // Another look hands the dot back to its own animation before the class changes.
    send('overlay-state', 'done')
    expect(pulse.playState).toBe('running')
    vi.advanceTimersByTime(1000)
    expect(pulse.currentTime).toBe(1700)
  })

  it('a hidden overlay takes no steps of its own; shown again, it steps on', () => {
    load()
    const pulse = { currentTime: 500, pause: vi.fn(), play: vi.fn() }
    document.querySelector('.rec-dot').getAnimations = () => [pulse]
    const visibility = (hidden) => {
      Object.defineProperty(document, 'hidden', { value: hidden, configurable: true })
      document.dispatchEvent(new Event('visibilitychange'))
    }
    try {
      send('overlay-state', 'recording')
      vi.advanceTimersByTime(100)
      expect(pulse.currentTime).toBe(600)
      visibility(true)
      expect(pulse.play).toHaveBeenCalledTimes(1)
      vi.advanceTimersByTime(1000)
      expect(pulse.currentTime).toBe(600)
      visibility(false)
      expect(pulse.pause).toHaveBeenCalledTimes(2)
      vi.advanceTimersByTime(100)
      expect(pulse.currentTime).toBe(700)
    } finally {
      delete document.hidden
    }
  })

  it('a level waiting for its step is dropped when the bars flatten', () => {
    load()
    send('overlay-state', 'recording')
    showLevel(0)
    send('audio-level', 1)
    send('overlay-state', 'transcribing')
    vi.advanceTimersByTime(STEP)
    expect(heights()).toEqual([3, 3, 3, 3, 3, 3, 3])
  })

  it('flattening bars that are already flat writes nothing', () => {
    load()
    showLevel(0)
    send('overlay-state', 'transcribing')
    expect(styleWrites(() => send('overlay-state', 'cleaning'))).toBe(0)
    expect(heights()).toEqual([3, 3, 3, 3, 3, 3, 3])
  })
})

describe('frames of the endless animations', () => {
  const css = parsed.querySelector('style').textContent
  const keyframeStops = (name) => {
    const body = css.match(new RegExp(`@keyframes ${name} \\{([\\s\\S]*?)\\n  \\}`))[1]
    return body.match(/[\d.]+%/g).length
  }
  const animations = [...css.matchAll(/animation:\s*([\w-]+)\s+([\d.]+)s\s+([\w-]+(?:\(\d+\))?)\s+infinite/g)]

  it('dot and spinner change at most every 100 ms, on one grid', () => {
    expect(animations.map((a) => a[1]).sort()).toEqual(['pulse', 'spin', 'spin-dot'])
    for (const [, name, secs, timing] of animations) {
      const frames = timing === 'step-end' ? keyframeStops(name) - 1 : Number(timing.match(/^steps\((\d+)\)$/)?.[1])
      expect([name, Math.round((Number(secs) / frames) * 1000)]).toEqual([name, 100])
    }
  })

  it('the bars do not animate their height', () => {
    expect(css).not.toMatch(/transition:[^;]*height/)
  })

  it('draws no backdrop filter: nothing lies behind the box', () => {
    expect(css).not.toMatch(/backdrop-filter/)
  })
})

describe('colours of the overlay', () => {
  const css = parsed.querySelector('style').textContent
  const main = readFileSync(resolve(__dirname, '../src/styles/main.css'), 'utf8')
  const tokens = (block) => Object.fromEntries([...block.matchAll(/(--[\w-]+):\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]))
  const blockOf = (text, selector) => (text.includes(selector) ? text.slice(text.indexOf(selector)).match(/\{([^}]*)\}/)[1] : '')
  const own = tokens(blockOf(css, ':root'))
  const palettes = [tokens(blockOf(main, ':root')), tokens(blockOf(main, '[data-theme=\'dark\']'))]

  it('are the main window\'s tokens, each the value of one of its palettes', () => {
    expect(Object.keys(own).sort()).toEqual(['--accent', '--error', '--font-family', '--success', '--text-primary', '--text-secondary'])
    for (const [name, value] of Object.entries(own)) {
      expect([name, palettes.some((p) => p[name] === value)]).toEqual([name, true])
    }
  })

  it('are written nowhere else in hex', () => {
    const rules = css.slice(css.indexOf('}', css.indexOf(':root')) + 1)
    expect(rules.match(/#[0-9a-fA-F]{3,8}\b/g)).toBe(null)
  })
})
