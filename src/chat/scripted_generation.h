// Test builds only (STILLWEND_TEST_HOOKS, and STILLWEND_TEST_SCRIPTED_ANSWERS set in the environment):
// a local answer that comes from a script instead of the model, for the window streaming benchmark.
// The request still goes through the whole chat path (checks, the loaded model's turn, the prompt
// guard, the token callback, the emitter, the final "done"); only the pieces are made up, and they are
// paced by a steady clock, so the page sees exactly the events of a model decoding at that rate.
//
// The last user message asks for the script: "... <tokens> tokens at <rate> tokens/s ..." (rate 0 or
// "full": as fast as they can be emitted). A message without that form is answered by the model. After
// each scripted answer, one line is appended to the file the variable names:
//   scripted tokens=<sent> rate=<rate> first_emit_ms=<epoch ms> last_emit_ms=<epoch ms>
#pragma once
#include <optional>
#include <string>

#include "chat/chat_stream.h"

namespace sw {

struct AnswerScript {
  unsigned tokens = 0;
  unsigned rate = 0;  // tokens a second; 0: as fast as possible
};

// The script a user message asks for, if it has the form above.
std::optional<AnswerScript> read_answer_script(const std::string& message);

// Piece `k` of a scripted answer: a word, with a paragraph break, a list or a code block now and then,
// like a model's output. Piece k holds the word "w<k>".
std::string scripted_piece(unsigned k);

// The local generator: scripted when the environment asks for it and the message has a script, else
// `fallback`.
LocalGenerator scripted_or(LocalGenerator fallback);

}  // namespace sw
