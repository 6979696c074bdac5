// Build step: puts the page's first screen into index.html, rendered by the page's own script in
// a document without the program, where every question stays unanswered but the theme's. The
// page can then draw that screen before its script has set anything up.
import { readFile, writeFile } from 'node:fs/promises'
import { join } from 'node:path'
import { JSDOM } from 'jsdom'

const EMPTY_ROOT = '<div id="app"></div>'

function absentProgram() {
  const unanswered = () => new Promise(() => {})
  return {
    core: { invoke: (name) => (name === 'detect_system_theme' ? Promise.resolve('light') : unanswered()) },
    event: { listen: unanswered, unlisten: unanswered },
    shell: { open: unanswered },
  }
}

// `html` with its empty root filled in by `script` (the built page module, which imports nothing).
export async function prerender(html, script, { timeoutMs = 10000 } = {}) {
  if (!html.includes(EMPTY_ROOT)) throw new Error(`prerender: the page has no ${EMPTY_ROOT}`)
  // The page's own script tags are neither fetched nor run here.
  const dom = new JSDOM(html, { runScripts: 'outside-only', pretendToBeVisual: true })
  const { window } = dom
  const errors = []
  window.addEventListener('error', (event) => errors.push(event.error ?? event.message))
  window.murrelix = absentProgram()
  try {
    window.eval(`(function () {\n'use strict';\n${script}\n})()`)
    const root = window.document.getElementById('app')
    const until = Date.now() + timeoutMs
    while (!root.firstElementChild) {
      if (errors.length) throw new Error(`prerender: the page failed: ${errors[0]}`)
      if (Date.now() > until) throw new Error('prerender: the page mounted nothing')
      await new Promise((resolve) => setTimeout(resolve, 10))
    }
    return html.replace(EMPTY_ROOT, `<div id="app">${root.innerHTML}</div>`)
  } finally {
    window.close()
  }
}

// The plugin: after the bundle is written, index.html gets its entry script's first screen.
export default function prerenderFirstScreen() {
  return {
    name: 'prerender-first-screen',
    apply: 'build',
    async writeBundle(options, bundle) {
      const entry = Object.values(bundle).find((file) => file.type === 'chunk' && file.isEntry)
      if (!entry) throw new Error('prerender: no entry script in the bundle')
      const page = join(options.dir, 'index.html')
      await writeFile(page, await prerender(await readFile(page, 'utf8'), entry.code))
    },
  }
}
