import { describe, expect, it } from 'vitest'
import { durationText, historyDurationText, lastTranscription } from '../format.js'

describe('duration text', () => {
  it.each([
    [0, '0s'],
    [42.4, '42s'],
    [59.4, '59s'],
    [59.6, '60s'],
    [60, '1m'],
    [725, '12m'],
    [3599.9, '59m'],
    [3600, '1h 0m'],
    [3660, '1h 1m'],
    [7500, '2h 5m'],
  ])('%s seconds read %s', (d, text) => {
    expect(durationText(d)).toBe(text)
  })
})

describe('history duration text', () => {
  it.each([
    [2.25, '2.3s'],
    [3, '3.0s'],
    [0.04, '0.0s'],
    [12.5, '12.5s'],
  ])('%s seconds read %s', (d, text) => {
    expect(historyDurationText(d)).toBe(text)
  })
})

describe('last transcription', () => {
  const entry = (id, raw, cleaned, timestamp = `2026-12-14 09:00:0${id}`) => ({
    id,
    timestamp,
    raw_text: raw,
    cleaned_text: cleaned,
    model: 'base',
    duration_secs: 1,
  })

  it.each([
    ['cleaned text wins', [entry(2, 'roh', 'sauber'), entry(1, 'alt', null)], 'sauber'],
    ['missing cleaned text falls back to raw', [entry(2, 'roh', null)], 'roh'],
    ['empty cleaned text falls back to raw', [entry(2, 'roh', '')], 'roh'],
  ])('%s', (_name, entries, text) => {
    expect(lastTranscription({ entries, next_id: 3 })).toEqual({ text, timestamp: '2026-12-14 09:00:02' })
  })

  it('an empty history gives nothing', () => {
    expect(lastTranscription({ entries: [], next_id: 1 })).toBeNull()
  })
})
