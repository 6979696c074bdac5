// Texts the stores build their messages and console lines from.

export function quoted(name) {
  return `"${name}"`
}

export function errorText(err) {
  if (typeof err === 'string') return err
  if (err && typeof err.message === 'string') return err.message
  return String(err)
}
