// Builds without the tensor library (the fuzz build) hold no Whisper model.
#include "voice/voice_handle.h"

namespace sw {

struct WhisperModel {};
void WhisperModelDeleter::operator()(WhisperModel* m) const { delete m; }

}  // namespace sw
