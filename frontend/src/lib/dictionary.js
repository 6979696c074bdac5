// Adding a word to the dictionary list.
// Returns the new list, or null when the word is blank or already listed
// letter for letter (another case counts as another word).
export function addWord(words, input) {
  const word = String(input ?? '').trim()
  if (!word || words.includes(word)) return null
  return [...words, word]
}
