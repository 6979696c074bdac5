import { ref } from 'vue'
import { invoke } from '../bridge.js'
import { errorText, quoted } from './text.js'

// A server model belongs to a catalogue name only as that exact name or with a tag after ":".
export function isSameOllamaModel(serverName, name) {
  return serverName === name || serverName.startsWith(name + ':')
}

// The language-model server: its status, and the one pull the page waits for.
export function createOllama({ addToast }) {
  const ollamaStatus = ref(null)
  const ollamaPulling = ref('')

  async function checkOllamaStatus() {
    try {
      ollamaStatus.value = await invoke('check_ollama_status')
    } catch (err) {
      console.error('Fehler beim Prüfen des Ollama-Status:', err)
    }
  }

  async function pullOllamaModel(name) {
    const models = (ollamaStatus.value && ollamaStatus.value.models) || []
    const installedBefore = models.some((m) => isSameOllamaModel(m.name, name))
    ollamaPulling.value = name
    try {
      await invoke('pull_ollama_model', { modelName: name })
    } catch (err) {
      ollamaPulling.value = ''
      console.error('Fehler beim Herunterladen des Ollama-Modells:', err)
      addToast(errorText(err), 'error')
      return
    }
    ollamaPulling.value = ''
    await checkOllamaStatus()
    addToast(
      quoted(name) + (installedBefore ? ' ist auf dem neuesten Stand.' : ' wurde installiert und ist bereit.'),
      'success',
    )
  }

  async function deleteOllamaModel(name) {
    try {
      await invoke('delete_ollama_model', { modelName: name })
    } catch (err) {
      console.error('Fehler beim Deinstallieren:', err)
      addToast(errorText(err), 'error')
      return
    }
    await checkOllamaStatus()
    addToast('Ollama-Modell ' + quoted(name) + ' deinstalliert', 'success')
  }

  return { ollamaStatus, ollamaPulling, checkOllamaStatus, pullOllamaModel, deleteOllamaModel }
}
