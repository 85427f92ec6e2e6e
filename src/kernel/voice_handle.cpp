#include "kernel/voice_handle.h"

namespace sw {

VoiceProfile selected_voice_profile(const VoiceHandle& v) {
  std::lock_guard l(v.profile->mu);
  return v.profile->profile;
}

std::uint8_t loaded_voice_status(const VoiceHandle& v) {
  std::lock_guard l(v.status->mu);
  return v.status->value;
}

void set_loaded_voice_status(const VoiceHandle& v, std::uint8_t value) {
  std::lock_guard l(v.status->mu);
  v.status->value = value;
}

namespace {

void raise_release(const VoiceHandle& v) {
  v.generation->fetch_add(1, std::memory_order_acq_rel);
  v.stop->store(true, std::memory_order_release);
}

}  // namespace

// The loaded-profile byte is written while the slot is still held (slot before status is the lock
// order), so a task that takes the slot next cannot have its own status overwritten by this release.
void unload_voice_model(const VoiceHandle& v) {
  raise_release(v);
  std::lock_guard slot(v.model_slot->mu);
  v.model_slot->model.reset();
  set_loaded_voice_status(v, kNoVoiceModel);
}

void unload_voice_model_on_exit(const VoiceHandle& v) {
  raise_release(v);
  std::unique_lock slot(v.model_slot->mu, std::try_to_lock);
  if (!slot.owns_lock()) return;
  v.model_slot->model.reset();
  set_loaded_voice_status(v, kNoVoiceModel);
}

}  // namespace sw
