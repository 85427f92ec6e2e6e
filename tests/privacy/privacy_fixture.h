// A temporary application-data directory, the managed state and a shell whose window "main" behaves as
// on Linux: asking it to keep its content out of screen capture is refused with the platform's reason.
#pragma once
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "app/setup.h"
#include "privacy/privacy_controls.h"
#include "support/test_support.h"
#include "app/startup.h"

namespace sw::test {

class LinuxShellHandle : public FakeAppHandle {
 public:
  using FakeAppHandle::FakeAppHandle;
  bool window = true;
  bool can_protect = false;
  std::vector<bool> protection_calls;
  std::optional<std::string> data_dir_error;

  Result<std::filesystem::path> app_data_dir() const override {
    if (data_dir_error) return fail(*data_dir_error);
    return FakeAppHandle::app_data_dir();
  }
  bool has_window(std::string_view label) const override { return window && label == "main"; }
  Status set_content_protection(std::string_view, bool enabled) override {
    protection_calls.push_back(enabled);
    if (!can_protect) return fail(kNoContentProtectionOnLinux);  // "off" too, as the Linux shell does
    return {};
  }
};

struct PrivacyFixture {
  Runtime runtime{1, 1};
  TempDir dir;
  std::shared_ptr<LinuxShellHandle> app = std::make_shared<LinuxShellHandle>(dir.path());
  std::shared_ptr<ManagedStates> states = std::make_shared<ManagedStates>(make_app_state(HardwareProfile{}, HardwareTier::C));
  PrivacyState& privacy() { return *states->app()->privacy; }
  std::filesystem::path settings() const { return dir.path() / "privacy" / "settings.json"; }

  void write_settings(const std::string& text) const {
    std::filesystem::create_directories(settings().parent_path());
    std::ofstream(settings(), std::ios::binary) << text;
  }
  std::string read_settings() const {
    std::ifstream in(settings(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> privacy_dir_names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(settings().parent_path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  Answer call(const std::string& command, Json args = Json::object()) { return invoke(app, states, command, std::move(args)); }
};

}  // namespace sw::test
