#include "engine/src/signin/keychain_token_store.h"

#include <libsecret/secret.h>

#include "core/src/text/log_escape.h"
#include "core/src/text/utf8.h"

namespace tova {

namespace {

// Items are matched by their two attributes only, whatever schema name an older
// or other writer stored with them.
const SecretSchema* refresh_token_schema() {
  static const SecretSchema schema = {
      "org.tovalune.RefreshToken",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
  };
  return &schema;
}

// The message of a GError, taken and freed.
std::string take_message(GError* error) {
  std::string message = error && error->message ? error->message : "";
  if (error) g_error_free(error);
  return message;
}

void free_items(GList* items) { g_list_free_full(items, g_object_unref); }

}  // namespace

KeychainTokenStore::KeychainTokenStore(std::string service, SignInLog log)
    : service_(std::move(service)), log_(std::move(log)) {}

Result<std::optional<std::string>> KeychainTokenStore::get() {
  GHashTable* attributes = secret_attributes_build(refresh_token_schema(), "service", service_.c_str(), "account",
                                                   kRefreshTokenAccount, nullptr);
  GError* error = nullptr;
  // UNLOCK asks the service to unlock a locked collection, which may mean a
  // password prompt; where none can show, the item simply stays locked (the
  // plain lookup call would then answer "nothing" without an error, which would
  // sign the member out quietly).
  GList* items = secret_service_search_sync(
      nullptr, refresh_token_schema(), attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
  g_hash_table_unref(attributes);
  if (error) {
    free_items(items);
    return fail(take_message(error));
  }
  if (!items) return std::optional<std::string>{};

  auto* item = static_cast<SecretItem*>(items->data);
  if (secret_item_get_locked(item)) {
    free_items(items);
    return fail("鑰匙圈鎖著,沒有解開");
  }
  SecretValue* value = secret_item_get_secret(item);
  free_items(items);
  if (!value) return fail("鑰匙圈沒有給出內容");
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string token(bytes ? bytes : "", bytes ? length : 0);
  secret_value_unref(value);
  if (!valid_utf8(token)) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(token));
}

void KeychainTokenStore::set(const std::string& token) {
  GError* error = nullptr;
  // As bytes, so the stored secret is the token exactly, whatever it holds.
  SecretValue* value = secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain");
  // The default collection, not the session one: the token must outlive the run.
  // An item with the same attributes is replaced, never doubled.
  secret_password_store_binary_sync(refresh_token_schema(), SECRET_COLLECTION_DEFAULT, "Tova Lune sign-in", value,
                                    nullptr, &error, "service", service_.c_str(), "account", kRefreshTokenAccount,
                                    nullptr);
  secret_value_unref(value);
  if (error) log_("refresh token 存不進鑰匙圈:" + escape_for_log(take_message(error)));
}

void KeychainTokenStore::remove() {
  GError* error = nullptr;
  (void)secret_password_clear_sync(refresh_token_schema(), nullptr, &error, "service", service_.c_str(), "account",
                                   kRefreshTokenAccount, nullptr);
  (void)take_message(error);
}

}  // namespace tova
