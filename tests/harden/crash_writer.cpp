// The writer that scripts/crash-safety.sh kills at random moments, and the checks it runs afterwards.
// Every write goes through the product's own code:
//   crash_writer settings <dir>                 privacy settings written through apply_privacy_settings, forever
//   crash_writer catalog <dir>                  catalog cache written through write_file_atomically, forever
//   crash_writer download <dir> <url> <size> <sha256>   one model download through download_file
//   crash_writer check-settings <dir>           the settings file is absent or one complete written form
//   crash_writer check-catalog <dir>            the catalog cache is absent or one complete version
//   crash_writer prepare-import <dir>           a certified model to import (a real GGUF of some 40 MB) and the
//                                               catalog document listing it (the caller signs it)
//   crash_writer import <dir>                   import_certified_model through the command table, forever (the
//                                               imported file is removed between rounds)
//   crash_writer import-once <dir>              one import; exit status 0 when it succeeded
//   crash_writer check-import <dir>             the imported name is absent or the complete source; a partial
//                                               copy beside it is no larger than the source
//   crash_writer store <dir>                    the chat store through the SQL plugin, forever: a chat with its
//                                               messages added, an older chat deleted, then the store's VACUUM
//                                               (every other round a new chat is written while it copies);
//                                               prints "kept N" and "gone N" once the plugin has answered
//   crash_writer check-store <dir> <log>        the database passes SQLite's integrity check and opens through
//                                               the plugin; every chat the log says was kept and not deleted is
//                                               there with all its messages, and every chat it says was deleted
//                                               is gone
// "ready" is printed once the first write is under way.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

#include "kernel/app_handle.h"
#include "app/commands.h"
#include "kernel/runtime.h"
#include "catalog/catalog.h"
#include "catalog/integrity.h"
#include "catalog/signed_catalog.h"
#include "downloader/download.h"
#include "privacy/privacy_controls.h"
#include "kernel/privacy_state.h"
#include "gguf_fixtures.h"
#include "app/startup.h"
#include "privacy/keychain.h"
#include "app/chat_database.h"
#include "shell/sql_plugin.h"
#include <sqlite3.h>

namespace fs = std::filesystem;

namespace {

class QuietApp : public sw::AppHandle {
 public:
  explicit QuietApp(fs::path dir, std::optional<fs::path> pick = std::nullopt) : dir_(std::move(dir)), pick_(std::move(pick)) {}
  sw::Result<fs::path> app_data_dir() const override { return dir_; }
  std::optional<fs::path> user_dir(sw::UserDir) const override { return dir_; }
  void emit(std::string_view, const sw::Json&) override {}
  void show_save_dialog(sw::FileDialogOptions, sw::DialogDone done) override { done(std::nullopt); }
  void show_open_dialog(sw::FileDialogOptions, sw::DialogDone done) override { done(pick_); }
  bool has_window(std::string_view) const override { return false; }
  sw::Status set_content_protection(std::string_view, bool) override { return {}; }
  sw::Status reveal_in_file_manager(const fs::path&) override { return {}; }
  void request_exit(int) override {}
  void request_restart(std::filesystem::path) override {}

 private:
  fs::path dir_;
  std::optional<fs::path> pick_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Version n of the catalog cache: about 256 KiB, every byte depending on n, so a torn or truncated
// file never equals any version.
std::string catalog_version(unsigned n) {
  std::string s = "{\"catalogVersion\":\"" + std::to_string(n) + "\",\"filler\":\"";
  std::uint32_t x = 2166136261u ^ n;
  while (s.size() < 262144) {
    x = x * 16777619u + 0x9E3779B9u;
    s.push_back(static_cast<char>('a' + (x >> 27) % 26));
  }
  return s + "\",\"end\":" + std::to_string(n) + "}";
}

int run_settings(const fs::path& dir) {
  sw::PrivacyState privacy;
  const fs::path file = dir / "privacy" / "settings.json";
  sw::restore_privacy_settings(privacy, file);
  bool said = false;
  for (unsigned i = 0;; ++i) {
    if (auto s = sw::apply_privacy_settings(privacy, (i & 1) != 0, (i & 2) != 0); !s) {
      std::cerr << s.error() << "\n";
      return 1;
    }
    if (!said) {
      std::cout << "ready" << std::endl;
      said = true;
    }
  }
}

int check_settings(const fs::path& dir) {
  const fs::path file = dir / "privacy" / "settings.json";
  if (!fs::exists(file)) return 0;
  const std::string text = slurp(file);
  for (bool a : {false, true})
    for (bool b : {false, true})
      if (text == sw::serialize_privacy_settings({a, b})) return 0;
  std::cerr << "torn settings file (" << text.size() << " bytes)\n";
  return 1;
}

int run_catalog(const fs::path& dir) {
  QuietApp app(dir);
  auto path = sw::catalog_cache_path(app);
  if (!path) {
    std::cerr << path.error() << "\n";
    return 1;
  }
  if (auto s = sw::create_catalog_cache_dir(path->parent_path()); !s) {
    std::cerr << s.error() << "\n";
    return 1;
  }
  bool said = false;
  for (unsigned i = 0;; ++i) {
    if (auto s = sw::write_file_atomically(*path, catalog_version(i % 8)); !s) {
      std::cerr << s.error() << "\n";
      return 1;
    }
    if (!said) {
      std::cout << "ready" << std::endl;
      said = true;
    }
  }
}

int check_catalog(const fs::path& dir) {
  QuietApp app(dir);
  auto path = sw::catalog_cache_path(app);
  if (!path || !fs::exists(*path)) return 0;
  const std::string text = slurp(*path);
  for (unsigned n = 0; n < 8; ++n)
    if (text == catalog_version(n)) return 0;
  std::cerr << "torn catalog cache (" << text.size() << " bytes)\n";
  return 1;
}

struct Done {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> rc;
};

sw::Task<void> download_once(std::shared_ptr<QuietApp> app, std::shared_ptr<const sw::HttpClient> client, fs::path dir,
                             sw::ModelFileSpec spec, std::shared_ptr<Done> done) {
  auto r = co_await sw::download_file(app, client, dir, spec, sw::make_flag(), sw::emit_model_download_progress());
  if (!r) std::cerr << r.error() << "\n";
  std::lock_guard lk(done->mu);
  done->rc = r ? 0 : 1;
  done->cv.notify_all();
}

int run_download(const fs::path& dir, const std::string& url, std::uint64_t size, const std::string& sha) {
  sw::Runtime runtime(2, 2);
  auto app = std::make_shared<QuietApp>(dir);
  auto client = sw::build_download_client();
  if (!client) {
    std::cerr << client.error() << "\n";
    return 1;
  }
  auto shared = std::make_shared<const sw::HttpClient>(std::move(*client));
  sw::ModelFileSpec spec;
  spec.id = "crash-test";
  spec.displayName = "Crash test model";
  spec.filename = "crash-test.gguf";
  spec.downloadUrl = url;
  spec.expectedSizeBytes = size;
  spec.expectedSha256 = sha;
  auto done = std::make_shared<Done>();
  std::cout << "ready" << std::endl;
  runtime.spawn(download_once(app, shared, dir / "models", spec, done));
  std::unique_lock lk(done->mu);
  done->cv.wait(lk, [&] { return done->rc.has_value(); });
  return *done->rc;
}

// ---- import ----
// <dir>/source holds the file the open dialog answers; <dir>/data is the application-data directory.
const char* kImportFile = "crash-import.gguf";
fs::path import_source(const fs::path& dir) { return dir / "source" / kImportFile; }
fs::path import_data(const fs::path& dir) { return dir / "data"; }

int prepare_import(const fs::path& dir) {
  fs::create_directories(dir / "source");
  sw::fixtures::BenchShape shape;  // random weights, big enough that the copy takes a while
  shape.n_embd = 512;
  shape.n_layer = 16;
  shape.n_head = 8;
  shape.n_head_kv = 4;
  shape.n_ff = 1408;
  shape.n_ctx_train = 2048;
  sw::fixtures::write_bench_model(import_source(dir), shape);
  auto digest = sw::sha256_file(import_source(dir));
  if (!digest) {
    std::cerr << digest.error() << "\n";
    return 1;
  }
  sw::Json e = sw::serialize_catalog_entry(sw::builtin_catalog_entries()[10]);
  e["id"] = "crash-import";
  e["displayName"] = "Crash import model";
  e["filename"] = kImportFile;
  e["downloadUrl"] = "https://" + std::string(sw::release_host()) + "/stillwend/models/" + kImportFile;
  e["officialDownloadUrl"] = nullptr;
  e["expectedSha256"] = *digest;
  e["expectedSizeBytes"] = fs::file_size(import_source(dir));
  e["minRamGb"] = 1;
  e["requiresGpu"] = false;
  e["category"] = "general";
  e["draft"] = nullptr;
  e["visionMmproj"] = nullptr;
  sw::Json doc = {{"schemaVersion", 1}, {"catalogVersion", "2026.12.01-crash"}, {"publishedAt", "2026-12-01T00:00:00Z"},
                  {"models", sw::Json::array({e})}};
  fs::create_directories(import_data(dir) / "catalog");
  std::ofstream(import_data(dir) / "catalog" / "catalog.verified.json", std::ios::binary) << doc.dump();
  return 0;
}

int run_import(const fs::path& dir, bool forever) {
  sw::Runtime runtime(2, 2);
  auto app = std::make_shared<QuietApp>(import_data(dir), import_source(dir));
  sw::HardwareProfile hw;
  hw.total_ram_gb = 32;
  hw.physical_cpu_cores = 2;
  hw.gpu_summary = "CPU-only";
  auto states = std::make_shared<sw::ManagedStates>(sw::make_app_state(hw, sw::HardwareTier::C));
  const fs::path target = import_data(dir) / "models" / kImportFile;
  bool said = false;
  for (;;) {
    auto done = std::make_shared<Done>();
    sw::Responder answer([done](bool ok, sw::Json value) {
      if (!ok) std::cerr << value.dump() << "\n";
      std::lock_guard lk(done->mu);
      done->rc = ok ? 0 : 1;
      done->cv.notify_all();
    });
    sw::dispatch(sw::Invocation{"import_certified_model", sw::Json::object(), std::move(answer)}, app, states);
    if (!said) {
      std::cout << "ready" << std::endl;
      said = true;
    }
    std::unique_lock lk(done->mu);
    done->cv.wait(lk, [&] { return done->rc.has_value(); });
    if (!forever || *done->rc != 0) return *done->rc;
    lk.unlock();
    std::error_code ec;
    fs::remove(target, ec);
  }
}

int check_import(const fs::path& dir) {
  const fs::path target = import_data(dir) / "models" / kImportFile;
  const auto size = fs::file_size(import_source(dir));
  int rc = 0;
  std::error_code ec;
  if (fs::exists(target) && (fs::file_size(target) != size || slurp(target) != slurp(import_source(dir)))) {
    std::cerr << "torn imported model (" << fs::file_size(target, ec) << " of " << size << " bytes)\n";
    rc = 1;
  }
  for (const auto& e : fs::directory_iterator(target.parent_path(), ec))
    if (e.path() != target && fs::file_size(e.path(), ec) > size) {
      std::cerr << "partial copy beyond the size: " << e.path().filename() << "\n";
      rc = 1;
    }
  return rc;
}


// ---- chat store ----
constexpr int kStoreMessages = 5;

struct Call {
  std::shared_ptr<Done> done = std::make_shared<Done>();
  std::shared_ptr<sw::Json> value = std::make_shared<sw::Json>();
};

Call store_send(sw::shell::SqlPlugin& sql, const std::string& command, const std::string& query, sw::Json values = sw::Json::array()) {
  Call c;
  sw::Responder answer([done = c.done, value = c.value](bool ok, sw::Json v) {
    std::lock_guard lk(done->mu);
    *value = std::move(v);
    done->rc = ok ? 0 : 1;
    done->cv.notify_all();
  });
  sw::Json args = {{"db", "sqlite:chat_history.db"}};
  if (command != "load") args["query"] = query, args["values"] = std::move(values);
  sql.handle(command, args, std::move(answer));
  return c;
}

// The answer: true when the plugin reported success.
bool store_wait(Call& c, sw::Json* value = nullptr) {
  std::unique_lock lk(c.done->mu);
  c.done->cv.wait(lk, [&] { return c.done->rc.has_value(); });
  if (value) *value = *c.value;
  return *c.done->rc == 0;
}

bool store_run(sw::shell::SqlPlugin& sql, const std::string& query, sw::Json values = sw::Json::array(), sw::Json* rows = nullptr) {
  auto c = store_send(sql, rows ? "select" : "execute", query, std::move(values));
  sw::Json v;
  const bool ok = store_wait(c, &v);
  if (!ok) std::cerr << query << ": " << v.dump() << "\n";
  if (rows) *rows = std::move(v);
  return ok;
}

// Adds chat `n` with its messages as one transaction, its statements sent without waiting; prints
// "kept n" once every one of them has been answered. False when one failed.
bool store_add_chat(sw::shell::SqlPlugin& sql, int n) {
  const std::string id = "crash-" + std::to_string(n);
  std::vector<Call> steps;
  steps.push_back(store_send(sql, "execute", "BEGIN IMMEDIATE"));
  steps.push_back(store_send(sql, "execute", "INSERT INTO threads (id, title, created_at, updated_at) VALUES ($1, $2, $3, $3)",
                             sw::Json::array({id, "enc:v1:title-" + id, n})));
  for (int m = 0; m < kStoreMessages; ++m)
    steps.push_back(store_send(sql, "execute", "INSERT INTO messages (id, thread_id, role, content, created_at) VALUES ($1, $2, 'user', $3, $4)",
                               sw::Json::array({id + "-" + std::to_string(m), id, "enc:v1:" + std::string(2000, 'a' + m), m})));
  steps.push_back(store_send(sql, "execute", "COMMIT"));
  bool ok = true;
  for (auto& step : steps) ok = store_wait(step) && ok;
  if (ok) std::cout << "kept " << n << std::endl;
  return ok;
}

int run_store(const fs::path& dir) {
  sw::shell::SqlPlugin sql(dir, {sw::chat_database_registration()});
  auto load = store_send(sql, "load", "");
  if (!store_wait(load)) return 1;
  if (!store_run(sql, "PRAGMA secure_delete = ON") || !store_run(sql, "PRAGMA foreign_keys = ON")) return 1;
  // Documents enough that a VACUUM's copy takes a while (written once, never deleted).
  sw::Json rows;
  if (!store_run(sql, "SELECT count(*) AS n FROM attachments", sw::Json::array(), &rows)) return 1;
  if (rows[0]["n"] == 0) {
    if (!store_run(sql, "INSERT INTO threads (id, title, created_at, updated_at) VALUES ('filler', 'enc:v1:filler', 0, 0)")) return 1;
    for (int i = 0; i < 600; ++i)
      if (!store_run(sql, "INSERT INTO attachments (id, thread_id, filename, mime_kind, content, char_count, word_count, created_at) "
                          "VALUES ($1, 'filler', 'enc:v1:f', 'text', 'enc:v1:' || hex(randomblob(25000)), 50000, 1, 0)",
                     sw::Json::array({"filler-" + std::to_string(i)})))
        return 1;
  }
  if (!store_run(sql, "SELECT id FROM threads WHERE id GLOB 'crash-*'", sw::Json::array(), &rows)) return 1;
  int next = 0;
  for (const auto& r : rows) next = std::max(next, std::stoi(r["id"].get<std::string>().substr(6)) + 1);
  bool said = false;
  for (int round = 0;; ++round) {
    const int n = next++;
    if (!store_add_chat(sql, n)) return 1;
    if (!said) {
      std::cout << "ready" << std::endl;
      said = true;
    }
    if (n >= 3) {
      const std::string old = "crash-" + std::to_string(n - 3);
      if (!store_run(sql, "BEGIN IMMEDIATE") || !store_run(sql, "DELETE FROM attachments WHERE thread_id = $1", sw::Json::array({old})) ||
          !store_run(sql, "DELETE FROM messages WHERE thread_id = $1", sw::Json::array({old})) ||
          !store_run(sql, "DELETE FROM threads WHERE id = $1", sw::Json::array({old})) || !store_run(sql, "COMMIT"))
        return 1;
      std::cout << "gone " << (n - 3) << std::endl;
    }
    auto vacuum = store_send(sql, "execute", "VACUUM");
    if (round % 2 == 1) {
      // A chat written while the VACUUM copies: the copy gives way, the chat is kept.
      if (!store_add_chat(sql, next++)) return 1;
    }
    sw::Json answer;
    if (!store_wait(vacuum, &answer) && answer != sw::shell::SqlPlugin::kVacuumYielded) {
      std::cerr << "VACUUM: " << answer.dump() << "\n";
      return 1;
    }
  }
}

int check_store(const fs::path& dir, const fs::path& log) {
  const fs::path file = dir / "chat_history.db";
  if (!fs::exists(file)) return 0;
  std::set<int> kept, gone;
  std::ifstream in(log);
  for (std::string word; in >> word;) {
    int n = 0;
    if ((word == "kept" || word == "gone") && in >> n) (word == "kept" ? kept : gone).insert(n);
  }
  int rc = 0;
  {
    // Opened for writing, as the application opens it (a journal left by the kill is rolled back).
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      std::cerr << "the database does not open: " << sqlite3_errmsg(db) << "\n";
      sqlite3_close(db);
      return 1;
    }
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr);
    const bool whole = sqlite3_step(st) == SQLITE_ROW && std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) == "ok";
    sqlite3_finalize(st);
    if (!whole) {
      std::cerr << "the database fails its integrity check\n";
      rc = 1;
    }
    sqlite3_prepare_v2(db, "SELECT count(*) FROM messages WHERE thread_id = ?1", -1, &st, nullptr);
    for (int n : kept) {
      const std::string id = "crash-" + std::to_string(n);
      sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      const int count = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
      sqlite3_reset(st);
      // A chat is deleted (in one transaction) only once the chat three after it was kept; the kill
      // may come after that deletion and before its line.
      const bool may_be_gone = !gone.count(n) && kept.count(n + 3);
      const int want = gone.count(n) ? 0 : kStoreMessages;
      if (count != want && !(may_be_gone && count == 0)) {
        std::cerr << "chat " << n << ": " << count << " messages, not " << want << "\n";
        rc = 1;
      }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  sw::shell::SqlPlugin sql(dir, {sw::chat_database_registration()});
  auto load = store_send(sql, "load", "");
  if (!store_wait(load)) {
    std::cerr << "the plugin does not open the database\n";
    rc = 1;
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const fs::path dir = argv[2];
  if (mode == "settings") return run_settings(dir);
  if (mode == "check-settings") return check_settings(dir);
  if (mode == "catalog") return run_catalog(dir);
  if (mode == "check-catalog") return check_catalog(dir);
  if (mode == "prepare-import") return prepare_import(dir);
  if (mode == "import") return run_import(dir, true);
  if (mode == "import-once") return run_import(dir, false);
  if (mode == "check-import") return check_import(dir);
  if (mode == "store") return run_store(dir);
  if (mode == "check-store" && argc == 4) return check_store(dir, argv[3]);
  if (mode == "download" && argc == 6) {
    fs::create_directories(dir / "models");
    return run_download(dir, argv[3], std::stoull(argv[4]), argv[5]);
  }
  return 2;
}
