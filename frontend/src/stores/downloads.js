import { ref } from 'vue'
import { invoke } from '../bridge.js'
import { errorText, quoted } from './text.js'

// The speech models: their status, and the one download the page waits for.
export function createDownloads({ addToast }) {
  const modelStatus = ref(null)
  const downloadProgress = ref(0)
  const downloadingModel = ref('')

  async function loadModelStatus() {
    try {
      modelStatus.value = await invoke('get_model_status')
    } catch (err) {
      console.error('Fehler beim Laden des Modell-Status:', err)
    }
  }

  async function downloadModel(name) {
    downloadProgress.value = 0
    downloadingModel.value = name
    try {
      await invoke('download_model', { modelName: name })
    } catch (err) {
      downloadingModel.value = ''
      downloadProgress.value = 0
      console.error('Fehler beim Herunterladen:', err)
      addToast('Fehler beim Herunterladen: ' + errorText(err), 'error')
      return
    }
    downloadingModel.value = ''
    downloadProgress.value = 0
    await loadModelStatus()
    addToast('Modell ' + quoted(name) + ' heruntergeladen', 'success')
  }

  async function deleteModel(name) {
    try {
      await invoke('delete_model', { modelName: name })
    } catch (err) {
      console.error('Fehler beim Löschen:', err)
      addToast('Fehler beim Löschen: ' + errorText(err), 'error')
      return
    }
    await loadModelStatus()
    addToast('Modell ' + quoted(name) + ' gelöscht', 'success')
  }

  return { modelStatus, downloadProgress, downloadingModel, loadModelStatus, downloadModel, deleteModel }
}
