// Direct Secret Service access for the tests: what the store really wrote, raw values planted behind
// its back, and locking the collection (which never prompts).
#pragma once
#include <libsecret/secret.h>

#include <optional>
#include <string>

namespace sw::test {

// The attributes the store files its items under.
inline const SecretSchema* item_schema() {
  static const SecretSchema schema = {
      "com.tavimoor.desktop.KeychainItem",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}

inline std::optional<std::string> raw_lookup(const std::string& service, const std::string& account) {
  GError* err = nullptr;
  gchar* pw = secret_password_lookup_sync(item_schema(), nullptr, &err, "service", service.c_str(), "account", account.c_str(), nullptr);
  if (err) g_error_free(err);
  if (!pw) return std::nullopt;
  std::string out(pw);
  secret_password_free(pw);
  return out;
}

inline bool raw_store(const std::string& service, const std::string& account, const std::string& text) {
  GError* err = nullptr;
  bool ok = secret_password_store_sync(item_schema(), SECRET_COLLECTION_DEFAULT, "test item", text.c_str(), nullptr, &err,
                                       "service", service.c_str(), "account", account.c_str(), nullptr);
  if (err) g_error_free(err);
  return ok;
}

// Items of this service and account, locked ones included.
inline int raw_count(const std::string& service, const std::string& account) {
  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  if (!svc) {
    if (err) g_error_free(err);
    return -1;
  }
  GHashTable* attrs = secret_attributes_build(item_schema(), "service", service.c_str(), "account", account.c_str(), nullptr);
  GList* items = secret_service_search_sync(svc, item_schema(), attrs, SECRET_SEARCH_ALL, nullptr, &err);
  int n = err ? -1 : static_cast<int>(g_list_length(items));
  if (err) g_error_free(err);
  g_list_free_full(items, g_object_unref);
  g_hash_table_unref(attrs);
  g_object_unref(svc);
  return n;
}

inline bool lock_default_collection() {
  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &err);
  if (!svc) {
    if (err) g_error_free(err);
    return false;
  }
  SecretCollection* col = secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
  bool ok = false;
  if (col) {
    GList* objects = g_list_append(nullptr, col);
    GList* locked = nullptr;
    ok = secret_service_lock_sync(svc, objects, nullptr, &locked, &err) > 0;
    g_list_free_full(locked, g_object_unref);
    g_list_free(objects);
    g_object_unref(col);
  }
  if (err) g_error_free(err);
  g_object_unref(svc);
  return ok;
}

// Points the default alias at the daemon's in-memory "session" collection, leaving the former default
// (the login collection) as an unrelated collection.
inline bool make_session_collection_default() {
  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &err);
  if (!svc) {
    if (err) g_error_free(err);
    return false;
  }
  SecretCollection* session = secret_collection_for_alias_sync(svc, "session", SECRET_COLLECTION_NONE, nullptr, &err);
  bool ok = session && secret_service_set_alias_sync(svc, SECRET_COLLECTION_DEFAULT, session, nullptr, &err);
  if (session) g_object_unref(session);
  if (err) g_error_free(err);
  g_object_unref(svc);
  return ok;
}

}  // namespace sw::test
