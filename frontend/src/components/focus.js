import { onBeforeUpdate, onUpdated } from 'vue'

// What the keyboard can still reach in a row; a control announced as unavailable keeps its stop.
const ENABLED = 'button:not([disabled]), input:not([disabled]), select:not([disabled]), [tabindex="0"]'

// Nothing has the focus any more: the page body, or an element taken out of the page.
export function focusLost() {
  const el = document.activeElement
  return !el || el === document.body || el === document.documentElement || !el.isConnected
}

// The tab of the settings page shown, where the focus goes when nothing of its page is left.
export function focusSelectedTab() {
  document.querySelector('.tabs [role="tab"][aria-selected="true"]')?.focus()
}

function sameKind(row, lost) {
  const wanted = lost.className
  return [...row.querySelectorAll(ENABLED)].find((el) => el.className === wanted)
}

// Keeps the keyboard focus inside a component whose rows lose or swap their buttons: when an
// update takes away the focused control, the focus goes to the same row's button now there
// (the row's new button), else to the next row's (the previous one after the last row), else
// to what `fallback` returns. Rows are found by `rowSelector` and told apart by `data-row`.
export function useFocusKeeper(rootRef, rowSelector, fallback) {
  let lost = null
  onBeforeUpdate(() => {
    const root = rootRef.value
    const el = document.activeElement
    lost = null
    if (!root || !el || !root.contains(el)) return
    const row = rowSelector ? el.closest(rowSelector) : null
    const rows = row ? [...root.querySelectorAll(rowSelector)] : []
    lost = { el, key: row?.dataset.row, index: rows.indexOf(row) }
  })
  onUpdated(() => {
    const was = lost
    lost = null
    if (!was || !focusLost()) return
    const root = rootRef.value
    let target = null
    if (root && was.index >= 0) {
      const rows = [...root.querySelectorAll(rowSelector)]
      const same = rows.find((r) => r.dataset.row === was.key)
      if (same) {
        target = same.querySelector(ENABLED)
      } else {
        const next = rows[Math.min(was.index, rows.length - 1)]
        if (next) target = sameKind(next, was.el) || next.querySelector(ENABLED)
      }
    }
    target = target || fallback?.()
    target?.focus()
  })
}
