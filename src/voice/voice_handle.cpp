/*
 * Both functions drop the loaded model under the slot lock and then clear the loaded profile under
 * its own, never holding the two together; the generation and the stop flag change first.
 */
#include "voice/voice_handle.h"

namespace sw {

// Until the speech engine lands there is never a model to drop.
struct WhisperModel {};
void WhisperModelDeleter::operator()(WhisperModel* m) const { delete m; }

void unload_voice_model(VoiceHandle v) {
  v.generation->fetch_add(1);
  v.stop->store(true, std::memory_order_release);
  // Declared before both locks, so the model is destroyed only after each mutex is released.
  WhisperModelPtr dropped;
  {
    std::lock_guard l(v.model_slot->mu);
    dropped = std::move(v.model_slot->model);
  }
  std::lock_guard l(v.loaded_profile->mu);
  v.loaded_profile->profile.reset();
}

void unload_voice_model_on_exit(VoiceHandle v) {
  v.generation->fetch_add(1);
  v.stop->store(true, std::memory_order_release);
  WhisperModelPtr dropped;
  {
    std::unique_lock l(v.model_slot->mu, std::try_to_lock);
    // The loaded profile stays set too, matching the model left in the slot.
    if (!l.owns_lock()) return;
    dropped = std::move(v.model_slot->model);
  }
  std::lock_guard l(v.loaded_profile->mu);
  v.loaded_profile->profile.reset();
}

}  // namespace sw
