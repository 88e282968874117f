/*
 * Saves, reads and deletes one password per account in the desktop Secret Service through
 * libsecret. Each public call opens a service connection with an encrypted session. find_item then
 * looks for the account's item, first by service, username and target across the service, then in
 * the default collection without the target, and unlocks a single locked match. The search result
 * is classed as found, none, several or failed. Reads turn every failure into an empty optional,
 * while saves and deletes return the store's description of the error.
 */
#include "remote/password_store.hpp"

#include <libsecret/secret.h>

#include <fmt/format.h>
#include <memory>
#include <vector>

#include "app/drives.hpp"

namespace qv {

namespace {

// Item attributes: service and target are fixed, and username is the account.
constexpr const char* kService = "Quorvantile";
constexpr const char* kTarget = "default";
// The only session algorithm accepted; open_service refuses any other, including a plain session.
constexpr const char* kEncrypted = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

// Names the client by the libsecret version it was built against. The name is stored as the
// application attribute and in the label of new items.
std::string client_name() {
  return fmt::format("libsecret {}.{}.{}", SECRET_MAJOR_VERSION, SECRET_MINOR_VERSION, SECRET_MICRO_VERSION);
}

// Deleter for the unique_ptr aliases below; it drops one GObject reference and tolerates null.
template <class T>
struct GUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
using ServicePtr = std::unique_ptr<SecretService, GUnref<SecretService>>;
using CollectionPtr = std::unique_ptr<SecretCollection, GUnref<SecretCollection>>;
using ItemPtr = std::unique_ptr<SecretItem, GUnref<SecretItem>>;

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct TableFree {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using TablePtr = std::unique_ptr<GHashTable, TableFree>;

// These prefixes separate failures to reach the store from failures inside it, and describe picks
// one per error kind.
const char* const kUnreachable = "Couldn't access platform secure storage: ";
const char* const kFailure = "Platform secure storage failure: ";

// The store's description of a D-Bus or store failure.
std::string describe(const GError* e) {
  // A null error still yields a message, for calls that failed without setting one.
  if (!e) return std::string(kUnreachable) + "SS error: result not returned from SS API";
  if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED)
    return std::string(kUnreachable) + "SS Error: object locked";
  // Every way the session bus or a provider can be missing is reported as the same message.
  if ((e->domain == G_DBUS_ERROR &&
       (e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
        e->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || e->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED ||
        e->code == G_DBUS_ERROR_FILE_NOT_FOUND || e->code == G_DBUS_ERROR_NO_SERVER)) ||
      (e->domain == G_IO_ERROR && (e->code == G_IO_ERROR_NOT_FOUND || e->code == G_IO_ERROR_FAILED)))
    return std::string(kFailure) + "no secret service provider or dbus session found";
  if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_PROTOCOL)
    return std::string(kFailure) + "message decryption failed";
  // Any other error passes on the store's own message.
  return std::string(kFailure) + e->message;
}

// Result of a search: item holds a reference only for Found, and text is filled only for Several
// and Failed.
struct Outcome {
  enum Kind { Found, None, Several, Failed } kind = Failed;
  ItemPtr item;
  std::string text;  // Several and Failed
};

// The table copies neither keys nor values, so the account string must outlive it. "application"
// is added by store only when an item is created.
TablePtr attributes(const std::string& account, bool with_target) {
  TablePtr t(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(t.get(), const_cast<char*>("service"), const_cast<char*>(kService));
  g_hash_table_insert(t.get(), const_cast<char*>("username"), const_cast<char*>(account.c_str()));
  if (with_target) g_hash_table_insert(t.get(), const_cast<char*>("target"), const_cast<char*>(kTarget));
  return t;
}

// An encrypted session of our own; a service that offers only plain transfer is refused.
Result<ServicePtr> open_service() {
  GError* e = nullptr;
  // SECRET_SERVICE_OPEN_SESSION sets up the transfer session during the open, so its algorithm can
  // be checked right away.
  ServicePtr s(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &e));
  // Frees the error on every return path; describe reads it before that.
  std::unique_ptr<GError, ErrorFree> guard(e);
  if (!s) return err(describe(e));
  const char* algo = secret_service_get_session_algorithms(s.get());
  // The match must be exact: a missing algorithm or any other value is refused.
  if (!algo || std::string(algo) != kEncrypted)
    return err(std::string(kFailure) + "the secret service offers no encrypted session");
  return s;
}

// Takes ownership of the list and frees it together with its items. A single match first gets an
// extra reference of its own so it outlives the list. Three matches give "Entry is matched by 3
// credentials: [p1, p2, p3]", listing each item's D-Bus object path.
Outcome pick(GList* items) {
  Outcome o;
  const guint n = g_list_length(items);
  if (n == 0) {
    o.kind = Outcome::None;
  } else if (n == 1) {
    o.kind = Outcome::Found;
    o.item.reset(SECRET_ITEM(g_object_ref(items->data)));
  } else {
    o.kind = Outcome::Several;
    std::string listing;
    for (GList* l = items; l; l = l->next) {
      if (!listing.empty()) listing += ", ";
      listing += g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data));
    }
    o.text = fmt::format("Entry is matched by {} credentials: [{}]", n, listing);
  }
  g_list_free_full(items, g_object_unref);
  return o;
}

// Search the service, then the default collection without the target; unlock the one.
Outcome find_item(SecretService* service, const std::string& account) {
  GError* e = nullptr;
  TablePtr full = attributes(account, true);
  // SECRET_SEARCH_ALL returns every match, so duplicates can be reported instead of one being
  // picked.
  GList* found = secret_service_search_sync(service, nullptr, full.get(), SECRET_SEARCH_ALL, nullptr, &e);
  if (e) {
    Outcome o{Outcome::Failed, nullptr, describe(e)};
    g_error_free(e);
    return o;
  }
  Outcome o = pick(found);
  // Only when nothing matched with the target is the default collection searched by service and
  // username alone. That search also finds items stored without a target.
  if (o.kind == Outcome::None) {
    CollectionPtr coll(secret_collection_for_alias_sync(service, "default", SECRET_COLLECTION_NONE, nullptr, &e));
    if (e) {
      Outcome f{Outcome::Failed, nullptr, describe(e)};
      g_error_free(e);
      return f;
    }
    // Without a default collection the None outcome stands.
    if (!coll) return o;
    TablePtr part = attributes(account, false);
    GList* more = secret_collection_search_sync(coll.get(), nullptr, part.get(), SECRET_SEARCH_ALL, nullptr, &e);
    if (e) {
      Outcome f{Outcome::Failed, nullptr, describe(e)};
      g_error_free(e);
      return f;
    }
    o = pick(more);
  }
  // Only a single locked match is unlocked. n counts the objects actually unlocked, so zero means
  // the prompt was dismissed. Both temporary lists are freed here because o.item holds its own
  // reference.
  if (o.kind == Outcome::Found && secret_item_get_locked(o.item.get())) {
    GList* objs = g_list_append(nullptr, o.item.get());
    GList* unlocked = nullptr;
    const gint n = secret_service_unlock_sync(service, objs, nullptr, &unlocked, &e);
    g_list_free(objs);
    g_list_free_full(unlocked, g_object_unref);
    if (e) {
      Outcome f{Outcome::Failed, nullptr, describe(e)};
      g_error_free(e);
      return f;
    }
    if (n < 1) return {Outcome::Failed, nullptr, std::string(kUnreachable) + "SS error: prompt dismissed"};
  }
  return o;
}

struct ValueFree {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

// Fetches the value over the session and copies it into a Secret. A load failure, a missing value,
// or bytes that are not UTF-8 each give an empty optional, and the error is discarded.
std::optional<Secret> load_secret(SecretItem* item) {
  GError* e = nullptr;
  if (!secret_item_load_secret_sync(item, nullptr, &e)) {
    if (e) g_error_free(e);
    return std::nullopt;
  }
  std::unique_ptr<SecretValue, ValueFree> v(secret_item_get_secret(item));
  if (!v) return std::nullopt;
  gsize len = 0;
  const gchar* data = secret_value_get(v.get(), &len);
  // libsecret keeps values in its own wiped memory; ours is the Secret buffer.
  if (!g_utf8_validate(data, static_cast<gssize>(len), nullptr)) return std::nullopt;
  return Secret(std::string_view(data, len));
}

// Nothing to delete counts as success. Several matches or a failed search return the outcome's
// text.
Status delete_found(SecretService* service, const std::string& account) {
  Outcome o = find_item(service, account);
  if (o.kind == Outcome::None) return {};
  if (o.kind != Outcome::Found) return err(o.text);
  GError* e = nullptr;
  if (!secret_item_delete_sync(o.item.get(), nullptr, &e)) {
    std::string d = describe(e);
    if (e) g_error_free(e);
    return err(d);
  }
  return {};
}

// Refuses to choose among several matches. A found item keeps its attributes and only its secret
// is replaced. Otherwise a new item is created in the default collection with the target and
// application attributes.
Status store(SecretService* service, const std::string& account, const Secret& password) {
  Outcome o = find_item(service, account);
  if (o.kind == Outcome::Several || o.kind == Outcome::Failed) return err(o.text);
  std::unique_ptr<SecretValue, ValueFree> value(secret_value_new(password.c_str(), static_cast<gssize>(password.size()),
                                                                 "text/plain"));
  GError* e = nullptr;
  if (o.kind == Outcome::Found) {
    if (!secret_item_set_secret_sync(o.item.get(), value.get(), nullptr, &e)) {
      std::string d = describe(e);
      if (e) g_error_free(e);
      return err(d);
    }
    return {};
  }
  CollectionPtr coll(secret_collection_for_alias_sync(service, "default", SECRET_COLLECTION_NONE, nullptr, &e));
  if (!coll) {
    std::string d = e ? describe(e) : std::string(kUnreachable) + "SS error: result not returned from SS API";
    if (e) g_error_free(e);
    return err(d);
  }
  TablePtr attrs = attributes(account, true);
  const std::string app = client_name();
  g_hash_table_insert(attrs.get(), const_cast<char*>("application"), const_cast<char*>(app.c_str()));
  // For account "ann" the label reads ann@<service>:default (<client name>).
  const std::string label = fmt::format("{}@{}:{} ({})", account, kService, kTarget, app);
  ItemPtr item(secret_item_create_sync(coll.get(), nullptr, attrs.get(), label.c_str(), value.get(),
                                       SECRET_ITEM_CREATE_NONE, nullptr, &e));
  if (!item) {
    std::string d = describe(e);
    if (e) g_error_free(e);
    return err(d);
  }
  return {};
}

}  // namespace

// Every failure, from an unreachable service to several matches, reads as no saved password.
std::optional<Secret> read_saved_password(const std::string& account) {
  auto service = open_service();
  if (!service.ok()) return std::nullopt;
  Outcome o = find_item(service->get(), account);
  if (o.kind != Outcome::Found) return std::nullopt;
  return load_secret(o.item.get());
}

// Loads the full secret just to test whether it exists, so an unreadable or non-UTF-8 value counts
// as absent.
bool has_saved_password(const std::string& account) { return read_saved_password(account).has_value(); }

Status forget_saved_password(const std::string& account) {
  QV_TRY(service, open_service());
  return delete_found(service.get(), account);
}

// When save is false, any stored password is deleted instead, and that result is returned without
// the save prefix.
Status save_or_forget_password(const std::string& account, const Secret& password, bool save) {
  if (!save) return forget_saved_password(account);
  auto service = open_service();
  if (!service.ok()) return err("Cannot save the password: " + service.error());
  if (auto st = store(service->get(), account, password); !st) return err("Cannot save the password: " + st.error());
  return {};
}

}  // namespace qv
