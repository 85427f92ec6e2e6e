// What the engine tests over the fixture models share: the models made once a program, the chat
// model as a load target, and a load run to its end.
#pragma once
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "catalog/integrity.h"
#include "engine/engine_load.h"
#include "gguf_fixtures.h"
#include "kernel/app_state.h"
#include "kernel/runtime.h"
#include "support/test_support.h"

namespace sw::test {

// One set of fixture models a test program, in a folder removed at exit.
inline std::filesystem::path shared_fixture(fixtures::Fixture f) {
  static const TempDir shared;
  return fixtures::ensure(f, shared.path());
}

// The fixture chat model as the engine is asked to load it, with its digest.
inline LoadTarget fixture_chat_target(std::string id, HardwareTier tier) {
  auto path = shared_fixture(fixtures::Fixture::Chat);
  auto digest = sha256_file(path);
  EXPECT_TRUE(digest) << digest.error();
  return LoadTarget{.model_id = std::move(id),
                    .model_name = "Fixture Chat",
                    .tier = tier,
                    .mode = ModelMode::Fast,
                    .primary_path = path,
                    .primary_sha256 = digest ? *digest : std::string()};
}

// `ensure_model_loaded` run to its end on `runtime` (failing the test past `limit`).
inline Result<EngineStatus> load_to_end(Runtime& runtime, AppState& state, LoadTarget t, std::chrono::seconds limit) {
  auto fut = asio::co_spawn(runtime.executor(),
                            ensure_model_loaded(state.engine, std::move(t), state.hardware, default_loader_ops()),
                            asio::use_future);
  EXPECT_EQ(fut.wait_for(limit), std::future_status::ready);
  return fut.get();
}

}  // namespace sw::test
