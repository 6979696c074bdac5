import { describe, expect, it } from 'vitest'
import { addWord } from '../dictionary.js'

describe('adding a dictionary word', () => {
  it.each([
    ['trims blanks around the word', ['Vue'], '  Pinia \t', ['Vue', 'Pinia']],
    ['appends at the end', ['b', 'a'], 'c', ['b', 'a', 'c']],
    ['another case is another word', ['Murrelix'], 'murrelix', ['Murrelix', 'murrelix']],
    ['a trimmed duplicate is refused', ['Vue'], ' Vue ', null],
    ['an exact duplicate is refused', ['Vue', 'Pinia'], 'Pinia', null],
    ['blanks only are refused', ['Vue'], '   ', null],
    ['an empty input is refused', [], '', null],
  ])('%s', (_name, words, input, expected) => {
    const before = [...words]
    expect(addWord(words, input)).toEqual(expected)
    expect(words).toEqual(before)
  })
})
