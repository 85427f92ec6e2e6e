// The chat database the shell's SQL plugin opens for the page: its name and its schema as forward-only
// migrations, applied in order when the database is loaded.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace sw {

struct Migration {
  std::int64_t version;
  std::string description;
  std::string sql;  // several statements
};

struct DatabaseRegistration {
  std::string url;
  std::vector<Migration> migrations;
};

// "sqlite:chat_history.db" with its two forward-only migrations.
DatabaseRegistration chat_database_registration();

}  // namespace sw
