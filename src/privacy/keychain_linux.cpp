// The keychain store over the freedesktop Secret Service (gnome-keyring, KWallet's bridge, ...), through
// libsecret. Items carry the attributes "service" and "account"; the secret is the lowercase hexadecimal
// text of the bytes, sent over an encrypted transfer session. Only keychain_unlock unlocks a collection
// or shows a prompt: elsewhere a locked collection answers Unavailable, and every operation is cut off
// after kKeychainTimeout, so a call on the command thread cannot hang. Only the collection that holds the item, or
// would hold it (the default collection), decides between found, not found and unavailable: the
// search also lists items of locked collections, so another locked collection says nothing about ours.
#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "privacy/keychain.h"
#include "util/hex.h"
#include "util/secure.h"
#include "util/trim.h"

namespace sw {
namespace {

const SecretSchema kSchema = {
    "com.tavimoor.desktop.KeychainItem",
    SECRET_SCHEMA_NONE,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
};

using Unexpected = std::unexpected<KeychainError>;

// Cancels the operation's GCancellable when the time limit passes.
class Deadline {
 public:
  explicit Deadline(std::chrono::seconds limit = kKeychainTimeout) : cancellable_(g_cancellable_new()) {
    thread_ = std::jthread([this, limit](std::stop_token st) {
      std::mutex m;
      std::unique_lock l(m);
      std::condition_variable_any cv;
      if (!cv.wait_for(l, st, limit, [] { return false; }) && !st.stop_requested())
        g_cancellable_cancel(cancellable_);
    });
  }
  ~Deadline() {
    thread_.request_stop();
    thread_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::jthread thread_;
};

struct ItemList {
  GList* list = nullptr;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
};

template <class T>
struct Ref {
  T* p = nullptr;
  ~Ref() {
    if (p) g_object_unref(p);
  }
};

struct Value {
  SecretValue* v = nullptr;
  ~Value() {
    if (v) secret_value_unref(v);
  }
};

// One open connection to the Secret Service for the duration of one operation.
class Session {
 public:
  Session(const std::string& service, const std::string& account, std::chrono::seconds limit = kKeychainTimeout)
      : deadline_(limit) {
    attributes_ = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes_, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attributes_, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    GError* err = nullptr;
    service_ = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                        static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS),
                                        deadline_.get(), &err);
    if (err) {
      g_error_free(err);
      if (service_) g_object_unref(service_);
      service_ = nullptr;
    }
  }
  ~Session() {
    if (service_) g_object_unref(service_);
    g_hash_table_unref(attributes_);
  }
  bool ok() const { return service_ != nullptr; }
  SecretService* service() const { return service_; }
  GHashTable* attributes() const { return attributes_; }
  GCancellable* cancellable() const { return deadline_.get(); }

  // The items of this service and account, secrets loaded for the unlocked ones; false on any failure.
  bool search(ItemList& out) {
    GError* err = nullptr;
    out.list = secret_service_search_sync(service_, &kSchema, attributes_,
                                          static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                          cancellable(), &err);
    if (err) {
      g_error_free(err);
      return false;
    }
    return true;
  }

  // After an empty search: true when the collection a new item would go to (the default one) exists and
  // is unlocked, so "no such item" is certain; a missing or locked default collection is Unavailable.
  bool default_collection_unlocked() {
    GError* err = nullptr;
    Ref<SecretCollection> collection{
        secret_collection_for_alias_sync(service_, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable(), &err)};
    if (err) {
      g_error_free(err);
      return false;
    }
    return collection.p && !secret_collection_get_locked(collection.p);
  }

 private:
  Deadline deadline_;
  SecretService* service_ = nullptr;
  GHashTable* attributes_ = nullptr;
};

class SecretServiceStore final : public KeychainStore {
 public:
  explicit SecretServiceStore(std::string service) : service_(std::move(service)) {}

  std::expected<void, KeychainError> keychain_set(const std::string& item, const std::vector<std::uint8_t>& secret) override {
    if (!keychain_item_name_ok(item) || secret.empty() || secret.size() > kKeychainMaxSecret)
      return Unexpected(KeychainError::Unavailable);
    std::string hex = to_hex(secret);
    Value value{secret_value_new(hex.data(), static_cast<gssize>(hex.size()), "text/plain")};
    secure_zero(hex);
    Session s(service_, item);
    if (!s.ok()) return Unexpected(KeychainError::Unavailable);
    ItemList found;
    if (!s.search(found)) return Unexpected(KeychainError::Unavailable);
    GError* err = nullptr;
    if (found.list) {
      // Replace the secret of the existing item (the first one, as get reads it).
      auto* existing = SECRET_ITEM(found.list->data);
      if (secret_item_get_locked(existing)) return Unexpected(KeychainError::Unavailable);
      secret_item_set_secret_sync(existing, value.v, s.cancellable(), &err);
    } else {
      Ref<SecretCollection> collection{secret_collection_for_alias_sync(s.service(), SECRET_COLLECTION_DEFAULT,
                                                                        SECRET_COLLECTION_NONE, s.cancellable(), &err)};
      if (err || !collection.p || secret_collection_get_locked(collection.p)) {
        if (err) g_error_free(err);
        return Unexpected(KeychainError::Unavailable);
      }
      std::string label = service_ + " (" + item + ")";
      Ref<SecretItem> created{secret_item_create_sync(collection.p, &kSchema, s.attributes(), label.c_str(), value.v,
                                                      SECRET_ITEM_CREATE_REPLACE, s.cancellable(), &err)};
    }
    if (err) {
      g_error_free(err);
      return Unexpected(KeychainError::Unavailable);
    }
    return {};
  }

  std::expected<std::vector<std::uint8_t>, KeychainError> keychain_get(const std::string& item) override {
    if (!keychain_item_name_ok(item)) return Unexpected(KeychainError::Unavailable);
    Session s(service_, item);
    if (!s.ok()) return Unexpected(KeychainError::Unavailable);
    ItemList found;
    if (!s.search(found)) return Unexpected(KeychainError::Unavailable);
    for (GList* i = found.list; i; i = i->next) {
      auto* it = SECRET_ITEM(i->data);
      if (secret_item_get_locked(it)) continue;
      Value value{secret_item_get_secret(it)};
      if (!value.v) continue;
      gsize len = 0;
      const gchar* raw = secret_value_get(value.v, &len);
      std::string text(raw, len);
      auto out = decode_stored(text);
      secure_zero(text);
      return out;
    }
    // Only locked matches, or the collection that would hold the item is locked or missing.
    if (found.list || !s.default_collection_unlocked()) return Unexpected(KeychainError::Unavailable);
    return Unexpected(KeychainError::NotFound);
  }

  bool keychain_service_answers() override { return Session(service_, "").ok(); }

  bool keychain_unlock() override {
    Session s(service_, "", kKeychainUnlockTimeout);
    if (!s.ok()) return false;
    GError* err = nullptr;
    Ref<SecretCollection> collection{
        secret_collection_for_alias_sync(s.service(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, s.cancellable(), &err)};
    if (err) {
      g_error_free(err);
      return false;
    }
    if (!collection.p) return false;
    if (!secret_collection_get_locked(collection.p)) return true;
    GList objects{collection.p, nullptr, nullptr};
    GList* unlocked = nullptr;
    // The service shows its prompt; libsecret waits for it to be answered.
    gint count = secret_service_unlock_sync(s.service(), &objects, s.cancellable(), &unlocked, &err);
    g_list_free_full(unlocked, g_object_unref);
    if (err) {
      g_error_free(err);
      return false;
    }
    return count > 0;
  }

  std::expected<void, KeychainError> keychain_delete(const std::string& item) override {
    if (!keychain_item_name_ok(item)) return Unexpected(KeychainError::Unavailable);
    Session s(service_, item);
    if (!s.ok()) return Unexpected(KeychainError::Unavailable);
    ItemList found;
    if (!s.search(found)) return Unexpected(KeychainError::Unavailable);
    if (!found.list) {
      if (!s.default_collection_unlocked()) return Unexpected(KeychainError::Unavailable);
      return Unexpected(KeychainError::NotFound);
    }
    for (GList* i = found.list; i; i = i->next)
      if (secret_item_get_locked(SECRET_ITEM(i->data))) return Unexpected(KeychainError::Unavailable);
    for (GList* i = found.list; i; i = i->next) {
      GError* err = nullptr;
      secret_item_delete_sync(SECRET_ITEM(i->data), s.cancellable(), &err);
      if (err) {
        g_error_free(err);
        return Unexpected(KeychainError::Unavailable);
      }
    }
    return {};
  }

 private:
  // The stored text trimmed of white space; text that is not even-length hexadecimal is an empty secret.
  static std::vector<std::uint8_t> decode_stored(const std::string& text) {
    auto bytes = from_hex(trim_ascii_space(text));
    return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
  }

  std::string service_;
};

}  // namespace

std::unique_ptr<KeychainStore> make_keychain_store(std::string service) {
  return std::make_unique<SecretServiceStore>(std::move(service));
}

}  // namespace sw
