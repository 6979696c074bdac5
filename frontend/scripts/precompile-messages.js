// Build step: turns the message catalogue into message functions, so the page takes the
// translation library without its message compiler and compiles no message while it starts.
import { pathToFileURL } from 'node:url'
import { baseCompile } from '@intlify/message-compiler'

function compileTree(value, where) {
  if (typeof value === 'string') {
    const { code } = baseCompile(value, {
      mode: 'arrow',
      onError: (err) => {
        throw new Error(`message ${where}: ${err.message}`)
      },
    })
    return code
  }
  if (value && typeof value === 'object' && !Array.isArray(value)) {
    const fields = Object.entries(value).map(([key, v]) => `${JSON.stringify(key)}: ${compileTree(v, `${where}.${key}`)}`)
    return `{${fields.join(',\n')}}`
  }
  throw new Error(`message ${where}: only texts and nested objects can be compiled`)
}

export default function precompileMessages(catalogue) {
  return {
    name: 'precompile-messages',
    apply: 'build',
    async transform(_code, id) {
      if (id !== catalogue) return null
      const mod = await import(`${pathToFileURL(id).href}?t=${Date.now()}`)
      const named = Object.keys(mod).filter((name) => name !== 'default')
      const parts = named.map((name) => `export const ${name} = ${compileTree(mod[name], name)}`)
      const byLocale = Object.entries(mod.default).map(([locale, tree]) => {
        const same = named.find((name) => mod[name] === tree)
        return `${JSON.stringify(locale)}: ${same ?? compileTree(tree, locale)}`
      })
      parts.push(`export default {${byLocale.join(', ')}}`)
      return { code: parts.join('\n'), map: null }
    },
  }
}
