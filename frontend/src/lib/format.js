// Display texts of the dashboard and the history.

// Total dictation time: seconds below a minute, minutes below an hour, then hours and minutes.
export function durationText(d) {
  if (d < 60) return `${Math.round(d)}s`
  if (d < 3600) return `${Math.floor(d / 60)}m`
  return `${Math.floor(d / 3600)}h ${Math.floor((d % 3600) / 60)}m`
}

// One history entry's length, always with one decimal.
export function historyDurationText(secs) {
  return `${Number(secs).toFixed(1)}s`
}

// The text a history entry stands for: the cleaned text when there is one.
export function entryText(entry) {
  return entry.cleaned_text ? entry.cleaned_text : entry.raw_text
}

// The original is worth showing only when the clean-up changed something.
export function showsOriginal(entry) {
  return Boolean(entry.cleaned_text) && entry.cleaned_text !== entry.raw_text
}

// The dashboard's last transcription from a history reply, newest entry first;
// null when the history is empty (the caller keeps what it had).
export function lastTranscription(history) {
  const first = history?.entries?.[0]
  if (!first) return null
  return { text: entryText(first), timestamp: first.timestamp }
}

// The start of a text, for a button's name that says what it acts on: a long text is cut
// after a word and ends in an ellipsis.
export const TEXT_START_CHARS = 40

export function textStart(text) {
  const chars = [...String(text ?? '').trim().replace(/\s+/g, ' ')]
  if (chars.length <= TEXT_START_CHARS) return chars.join('')
  const head = chars.slice(0, TEXT_START_CHARS).join('')
  const cut = head.lastIndexOf(' ')
  return (cut > TEXT_START_CHARS / 2 ? head.slice(0, cut) : head) + '…'
}

// A row's button named by its action and what it acts on, e.g. "Löschen base".
export function actionName(action, subject) {
  return `${action} ${textStart(subject)}`
}
