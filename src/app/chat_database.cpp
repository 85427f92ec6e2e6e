#include "app/chat_database.h"

namespace sw {

DatabaseRegistration chat_database_registration() {
  return {"sqlite:chat_history.db",
          {{1, "create_local_chat_threads_and_messages", R"sql(
CREATE TABLE IF NOT EXISTS threads (
  id TEXT PRIMARY KEY NOT NULL,
  title TEXT NOT NULL,
  prompt_id TEXT NOT NULL DEFAULT 'general-assistant',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY NOT NULL,
  thread_id TEXT NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('user', 'assistant')),
  content TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  FOREIGN KEY(thread_id) REFERENCES threads(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_messages_thread_created ON messages(thread_id, created_at ASC);
)sql"},
           {2, "create_local_thread_attachments_for_rag", R"sql(
CREATE TABLE IF NOT EXISTS attachments (
  id TEXT PRIMARY KEY NOT NULL,
  thread_id TEXT NOT NULL,
  filename TEXT NOT NULL,
  mime_kind TEXT NOT NULL,
  content TEXT NOT NULL,
  char_count INTEGER NOT NULL,
  word_count INTEGER NOT NULL,
  page_count INTEGER,
  created_at INTEGER NOT NULL,
  FOREIGN KEY(thread_id) REFERENCES threads(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_attachments_thread_created ON attachments(thread_id, created_at ASC);
)sql"},
           // The chat list is read a page at a time, most recently used first.
           {3, "index_threads_by_last_use", R"sql(
CREATE INDEX IF NOT EXISTS idx_threads_updated ON threads(updated_at, id);
)sql"},
           // The start's search for rows written before sealing reads these (empty, in a sealed
           // store) instead of every title, message and document; their conditions are the search's.
           {4, "index_unsealed_rows", R"sql(
CREATE INDEX IF NOT EXISTS idx_threads_unsealed ON threads(id) WHERE title NOT GLOB 'enc:v1:*';
CREATE INDEX IF NOT EXISTS idx_messages_unsealed ON messages(id) WHERE content NOT GLOB 'enc:v1:*';
CREATE INDEX IF NOT EXISTS idx_attachments_unsealed ON attachments(id)
  WHERE filename NOT GLOB 'enc:v1:*' OR content NOT GLOB 'enc:v1:*';
)sql"}}};
}

}  // namespace sw
