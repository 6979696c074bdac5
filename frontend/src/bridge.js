// The only door to the program: the object the shell injects at document start.
// Everything else in the page goes through these three functions.

// Whatever goes wrong on the way in, a missing shell object or a call that throws at once,
// comes back as a rejected promise, as the shell's own failures do.
function through(reach) {
  try {
    const api = typeof window !== 'undefined' ? window.murrelix : undefined
    if (!api) throw 'Die Verbindung zum Programm fehlt'
    return Promise.resolve(reach(api))
  } catch (err) {
    return Promise.reject(err)
  }
}

export function invoke(name, args = {}) {
  return through((api) => api.core.invoke(name, args))
}

export function listen(name, handler) {
  return through((api) => api.event.listen(name, handler))
}

export function openUrl(url) {
  return through((api) => api.shell.open(url))
}
