import { ref } from 'vue'

export const TOAST_MS = 4000
export const SHORT_TOAST_MS = 2000

export function createToasts() {
  const toasts = ref([])
  // A plain value, not state.
  let toastCounter = 0

  function addToast(message, type, duration = TOAST_MS) {
    toastCounter += 1
    const id = toastCounter
    toasts.value.push({ id, message, type, duration })
    setTimeout(() => removeToast(id), duration)
    return id
  }

  function removeToast(id) {
    const index = toasts.value.findIndex((t) => t.id === id)
    if (index !== -1) toasts.value.splice(index, 1)
  }

  return { toasts, addToast, removeToast }
}
