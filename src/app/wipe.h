// The two emergency commands of the privacy controls: the panic wipe (memory only; the engine comes
// back with its model) and the deletion of all local data (models, catalog, appliance pairing and
// identity, privacy settings, the vault key, and the in-memory lists and switches).
#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "kernel/app_handle.h"
#include "kernel/app_state.h"
#include "kernel/runtime.h"
#include "privacy/keychain.h"
#include "util/json.h"
#include "util/result.h"

namespace sw {

struct SparkState;

inline constexpr const char* kApplianceKeychainService = "com.tavimoor.desktop.spark";
inline constexpr const char* kApplianceIdentityItem = "desktop-ed25519-v1";

struct DeleteOptions {
  // The appliance's keychain store (its identity item is removed even when no appliance state exists).
  std::function<std::unique_ptr<KeychainStore>()> appliance_keychain = [] {
    return make_keychain_store(kApplianceKeychainService);
  };
  // The wait for running transfers: the first phase as the product defines it, then a bounded grace
  // during which nothing is removed while a transfer is still writing.
  std::chrono::milliseconds poll = std::chrono::milliseconds(100);
  int polls = 30;
  int grace_polls = 300;
};

inline constexpr const char* kTransferStillWriting =
    "Local data was not deleted because a model download is still writing. Try again in a moment.";

Task<Result<Json>> run_panic_wipe_runtime(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state);
Task<Result<Json>> run_delete_all_local_data(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state,
                                             std::shared_ptr<SparkState> spark, DeleteOptions options);

// Removes models (its failure is the error), then catalog, spark and privacy (failures ignored).
Status remove_app_data_dirs(const std::filesystem::path& data_dir);

}  // namespace sw
