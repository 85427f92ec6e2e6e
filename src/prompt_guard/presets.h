// The persona presets a user picks for a thread. Their system prompts stay in the core.
#pragma once
#include <span>
#include <string_view>

#include "util/json.h"

namespace sw {

struct PromptPreset {
  std::string_view id;
  std::string_view name;
  std::string_view description;
};

inline constexpr std::string_view kDefaultPromptId = "general-assistant";

std::span<const PromptPreset> prompt_presets();
// The answer of `list_prompt_presets`: the six presets in order, keys id, name, description.
Json prompt_presets_json();

}  // namespace sw
