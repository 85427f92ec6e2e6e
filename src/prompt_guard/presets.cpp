/*
 * Keeps the visible side of the personas in one constant table and serves it both as a span and as
 * JSON, so the two views cannot disagree.
 */
#include "prompt_guard/presets.h"

namespace sw {

// Each id needs a persona prompt row with the same spelling, or the thread gets the default
// prompt. Names and descriptions also loosen the guard as ordinary words.
static constexpr PromptPreset kPresets[] = {
    {"general-assistant", "General Assistant", "Balanced, private local helper for everyday questions and drafting."},
    {"community-update-helper", "Community Update Helper (Experimental)",
     "Experimental helper for writing a progress update for your group. Share your draft to begin; the microphone can "
     "dictate it."},
    {"comment-review-sensitive", "Comment Reviewer (Sensitive Topics)",
     "Experimental check of a comment before you post it in a discussion about a sensitive topic"},
    {"negotiation-practice", "Negotiation Practice Partner",
     "Describe your negotiation case and its details to begin (a thinking level works best)"},
    {"reflection-guide", "Reflection Guide", "Explore how you think and what matters to you"},
    {"lead-profile-coach", "Leadership Profile Coach", "Talk with the assistant to understand your way of leading"},
};

// The span views static storage, so callers may keep it.
std::span<const PromptPreset> prompt_presets() { return kPresets; }

Json prompt_presets_json() {
  Json list = Json::array();
  for (const auto& p : kPresets) {
    Json j;
    j["id"] = p.id;
    j["name"] = p.name;
    j["description"] = p.description;
    list.push_back(std::move(j));
  }
  return list;
}

}  // namespace sw
