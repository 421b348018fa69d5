// The secret store on the Secret Service (gnome-keyring, KWallet and others), through libsecret.
#include "shell/secrets.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace tulvex::shell {

namespace {

// The static keeps one schema at one address for every call, and the entry with a null name ends
// the attribute list. With SECRET_SCHEMA_NONE the schema name takes part in the match, so renaming
// it would hide secrets stored earlier.
const SecretSchema* schema() {
  static const SecretSchema s = {"dev.tulvex.desktop.Secret",
                                 SECRET_SCHEMA_NONE,
                                 {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorHandle = std::unique_ptr<GError, ErrorFree>;

// Takes ownership of `raw`, which may be null. `what` completes the sentence: "be read" without an
// error gives "The secret store could not be read: no answer".
Failure failure(const char* what, GError* raw) {
  ErrorHandle error(raw);
  return fail(std::string("The secret store could not ") + what + ": " +
              (error && error->message ? error->message : "no answer"));
}

}  // namespace

SecretStore::SecretStore(std::string application_id, std::string name)
    : application_id_(std::move(application_id)), name_(std::move(name)) {}

Result<std::optional<std::string>> SecretStore::load() const {
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "application", application_id_.c_str(), "name",
                                              name_.c_str(), nullptr);
  // The lookup returns null both on failure and for a missing secret, so the error is tested
  // first.
  if (error) return failure("be read", error);
  if (!secret) return std::optional<std::string>();
  std::string out(secret);
  // Freed only after the copy above, since libsecret wipes this memory as it releases it.
  secret_password_free(secret);
  return std::optional<std::string>(std::move(out));
}

Result<void> SecretStore::store(const std::string& secret) const {
  GError* error = nullptr;
  const std::string label = application_id_ + " " + name_;
  // An item with the same two attributes is replaced; the label is only for display.
  secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error,
                             "application", application_id_.c_str(), "name", name_.c_str(), nullptr);
  if (error) return failure("keep the secret", error);
  return {};
}

Result<void> SecretStore::erase() const {
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "application", application_id_.c_str(), "name", name_.c_str(),
                             nullptr);
  // The call's own result is also false when nothing matched, so only the error marks a failure.
  if (error) return failure("remove the secret", error);
  return {};
}

}  // namespace tulvex::shell
