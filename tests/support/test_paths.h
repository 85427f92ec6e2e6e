// Where tests and fixture programs find files at run time. Nothing here is fixed at compile time, so a
// test object is the same in every clone and build folder (and ccache shares it): CTest sets
// STILLWEND_SOURCE_DIR and STILLWEND_BUILD_DIR for every test, and a script that runs a fixture program
// by hand sets them the same way. An unset variable ends the program with a one-line message.
#pragma once
#include <filesystem>
#include <string_view>

namespace sw::test {

// `relative` under the source tree, e.g. source_path("scripts/certify-models.sh").
std::filesystem::path source_path(std::string_view relative = {});

// `relative` under the build tree, e.g. build_path("tests/app/exit_child").
std::filesystem::path build_path(std::string_view relative = {});

// `relative` under the pinned llama.cpp source (vocabularies, chat templates), which the build tree
// links to as tests/llama-source.
std::filesystem::path llama_source_path(std::string_view relative = {});

}  // namespace sw::test
