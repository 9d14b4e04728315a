// GDBus, synchronously, on a private connection of our own that is closed
// when the call is done: nothing of GLib's shared session connection is
// left behind in the process. The bus is found the way D-Bus clients find
// it, but never by starting dbus-launch (GLib's last resort), which a cron
// job or an ssh session must not do.
#include "submit/transport/keyring.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "submit/transport/keyring_dh.h"

namespace tavrin {
namespace {

constexpr char kBusName[] = "org.freedesktop.secrets";
constexpr char kServicePath[] = "/org/freedesktop/secrets";
constexpr char kService[] = "org.freedesktop.Secret.Service";
constexpr char kItem[] = "org.freedesktop.Secret.Item";
constexpr char kCollection[] = "org.freedesktop.Secret.Collection";
constexpr char kPrompt[] = "org.freedesktop.Secret.Prompt";
constexpr char kSession[] = "org.freedesktop.Secret.Session";
constexpr char kLockedError[] = "org.freedesktop.Secret.Error.IsLocked";
// The object path the service returns where there is no object. It stands for "no prompt needed"
// in replies, and StoreSmtpSecret also compares it with the answer of ReadAlias, where it means
// that no collection has the alias.
constexpr char kNoPrompt[] = "/";

// Drops one full reference, so a floating variant has to be sunk before a Variant may own it.
// Values unpacked with "@" or "v" and replies of calls already are full references.
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

// An unset variable and an empty one look the same to the caller: both give an empty string.
std::string Named(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr ? value : "";
}

// DBUS_SESSION_BUS_ADDRESS, else the user's bus socket in XDG_RUNTIME_DIR
// (systemd's user bus); empty when neither is there.
std::string SessionBusAddress() {
  std::string address = Named("DBUS_SESSION_BUS_ADDRESS");
  if (!address.empty()) return address;
  const std::string runtime = Named("XDG_RUNTIME_DIR");
  if (runtime.empty()) return "";
  const std::string socket = runtime + "/bus";
  struct stat st;
  // The path must exist and be a socket. A missing or different file counts as having no bus,
  // which Open reports as kNoService without trying to connect.
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return "";
  // Characters with a meaning in D-Bus addresses, such as a comma, have to be escaped in the path.
  // With XDG_RUNTIME_DIR at /run/user/1000 the result is "unix:path=/run/user/1000/bus".
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

KeyringResult Result(KeyringStatus status, std::string detail = "") {
  return {status, std::move(detail)};
}

// What a failed call means: the service not there (not running and not
// to be started), a locked keyring, or a failure of its own.
KeyringResult FromError(GError* error) {
  // The remote name has to be read before the message is stripped below, because for an error GLib
  // has no code for, the name is kept only in the prefix of that message. The lock error is such a
  // name, so it is compared as a string.
  if (g_dbus_error_is_remote_error(error)) {
    gchar* name = g_dbus_error_get_remote_error(error);
    const bool locked = name != nullptr && std::string(name) == kLockedError;
    g_free(name);
    if (locked) return Result(KeyringStatus::kLocked);
  }
  // Changes error in place: the "GDBus.Error:name:" prefix goes, so that detail holds only the
  // readable text.
  g_dbus_error_strip_remote_error(error);
  // Covers a name without an owner as well as a service the bus tried to start and could not.
  // Everything else, a call that timed out included, ends as kFailed.
  const bool absent = error->domain == G_DBUS_ERROR &&
                      (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
                       error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
                       error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED ||
                       error->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED ||
                       error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND ||
                       error->code == G_DBUS_ERROR_SPAWN_FAILED);
  return Result(absent ? KeyringStatus::kNoService : KeyringStatus::kFailed,
                error->message ? error->message : "");
}

// Copies the bytes into a new "ay" value and sinks its floating reference, so the returned Variant
// is a real owner and data may go away afterwards.
Variant Bytes(const std::uint8_t* data, std::size_t size) {
  return Variant(g_variant_ref_sink(
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data, size, 1)));
}

// The attributes every SMTP password has, as secret-tool stores them.
GVariant* Attributes(const std::string& host, const std::string& user,
                     bool with_schema) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&b, "{ss}", "host", host.c_str());
  g_variant_builder_add(&b, "{ss}", "service", "smtp");
  g_variant_builder_add(&b, "{ss}", "user", user.c_str());
  if (with_schema) {
    g_variant_builder_add(&b, "{ss}", "xdg:schema",
                          "org.freedesktop.Secret.Generic");
  }
  return g_variant_builder_end(&b);
}

// "&o" lends a pointer into array, which is why each path is copied into a string before array can
// be released.
std::vector<std::string> Paths(GVariant* array) {
  std::vector<std::string> paths;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const gchar* path = nullptr;
  while (g_variant_iter_next(&iter, "&o", &path)) paths.emplace_back(path);
  return paths;
}

GVariant* PathArray(const std::vector<std::string>& paths) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("ao"));
  for (const std::string& p : paths) g_variant_builder_add(&b, "o", p.c_str());
  return g_variant_builder_end(&b);
}

// One conversation with the Secret Service: the connection, the encrypted
// session, and the calls made over them.
class SecretService {
 public:
  // Only a reference to options is kept, so they must outlive this object. Open comes first and
  // once: the other calls need bus_, and those that carry secrets also need session_ and the key
  // in transfer_.
  explicit SecretService(const KeyringOptions& options) : options_(options) {}
  ~SecretService();

  // Connects and opens the encrypted session.
  KeyringResult Open();
  // Calls method; params is floating (consumed). On failure, *result says
  // why and the reply is empty.
  Variant Call(const std::string& path, const char* interface,
               const char* method, GVariant* params, const char* reply_type,
               KeyringResult* result);
  // Unlocks objects where they are locked, through the service's prompt
  // when that may be shown. kDone when all of them are open.
  KeyringResult Unlock(const std::vector<std::string>& objects);
  // Runs the prompt at path (unless it is "/"): kDone when the person
  // completed it, kLocked when it was dismissed, not to be shown or not
  // answered in time.
  KeyringResult RunPrompt(const std::string& path);
  // The secret of item, decrypted into *secret.
  KeyringResult SecretOf(const std::string& item, Secret* secret);
  // secret as the (oayays) structure of the API, encrypted; nullptr when
  // it cannot be.
  GVariant* Encrypted(const Secret& secret);

 private:
  const KeyringOptions& options_;
  GDBusConnection* bus_ = nullptr;
  std::string session_;
  KeyringTransfer transfer_;
};

SecretService::~SecretService() {
  if (bus_ == nullptr) return;
  // The session is closed while the connection still stands. session_ is empty when OpenSession
  // did not succeed, and then there is nothing to close. The outcome is dropped, as a destructor
  // has nobody to report it to.
  if (!session_.empty()) {
    KeyringResult ignored;
    Call(session_, kSession, "Close", nullptr, nullptr, &ignored);
  }
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
}

Variant SecretService::Call(const std::string& path, const char* interface,
                            const char* method, GVariant* params,
                            const char* reply_type, KeyringResult* result) {
  GError* raw = nullptr;
  // GLib checks the reply against reply_type and turns a mismatch into an error, so callers can
  // unpack a non-empty reply with a matching format without testing its type again. The timeout is
  // in milliseconds: the default of 60 seconds is passed as 60000.
  GVariant* reply = g_dbus_connection_call_sync(
      bus_, kBusName, path.c_str(), interface, method, params,
      reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
      options_.timeout_seconds * 1000, nullptr, &raw);
  if (reply == nullptr) {
    // Error frees the GError at the end of this block; FromError has copied the message into
    // *result by then.
    Error error(raw);
    *result = FromError(error.get());
    return nullptr;
  }
  *result = Result(KeyringStatus::kDone);
  return Variant(reply);
}

KeyringResult SecretService::Open() {
  const std::string address = SessionBusAddress();
  if (address.empty()) {
    return Result(KeyringStatus::kNoService,
                  "DBUS_SESSION_BUS_ADDRESS is not set");
  }
  GError* raw = nullptr;
  bus_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(
          G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  if (bus_ == nullptr) {
    Error error(raw);
    return Result(KeyringStatus::kNoService, error->message);
  }
  // The connection is ours alone: GLib must not end the process when the
  // bus goes away under it.
  g_dbus_connection_set_exit_on_close(bus_, FALSE);
  // Begin makes the private number and returns the public one that goes out with OpenSession.
  // Finish, further down, combines the same private number with the answer, so the two have to run
  // in this order on one transfer_.
  std::vector<std::uint8_t> mine = transfer_.Begin();
  if (mine.empty()) return Result(KeyringStatus::kFailed, "no random bytes");
  KeyringResult result;
  Variant reply =
      Call(kServicePath, kService, "OpenSession",
           g_variant_new("(sv)", kKeyringTransferAlgorithm,
                         g_variant_new_fixed_array(
                             G_VARIANT_TYPE_BYTE, mine.data(), mine.size(), 1)),
           "(vo)", &result);
  if (!reply) return result;
  GVariant* output = nullptr;
  const gchar* session = nullptr;
  // "v" hands over a new reference, which theirs then owns, while "&o" only points into reply and
  // is copied into session_.
  g_variant_get(reply.get(), "(v&o)", &output, &session);
  Variant theirs(output);
  // Stored before the key exchange is checked, so that the destructor closes the session on the
  // service even when the answer is refused below.
  session_ = session;
  gsize size = 0;
  const void* data = nullptr;
  // The signature "(vo)" lets the variant hold any type, so it must be known to be a byte array
  // before it is read as one. Otherwise data stays null and the exchange fails.
  if (g_variant_is_of_type(theirs.get(), G_VARIANT_TYPE_BYTESTRING)) {
    data = g_variant_get_fixed_array(theirs.get(), &size, 1);
  }
  if (data == nullptr ||
      !transfer_.Finish(static_cast<const std::uint8_t*>(data), size)) {
    return Result(KeyringStatus::kFailed,
                  "the service's key exchange answer is not usable");
  }
  return Result(KeyringStatus::kDone);
}

// Written by the two callbacks and read by the loop in RunPrompt, all on one thread, so no lock is
// needed. Until a valid Completed signal arrives the prompt counts as dismissed.
struct PromptState {
  bool completed = false;
  bool dismissed = true;
  bool timed_out = false;
};

void OnPromptCompleted(GDBusConnection*, const gchar*, const gchar*,
                       const gchar*, const gchar*, GVariant* parameters,
                       gpointer data) {
  auto* state = static_cast<PromptState*>(data);
  // A signal of another shape is ignored and leaves the state alone, so the wait goes on until a
  // proper one comes or the timer ends it.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bv)"))) return;
  gboolean dismissed = TRUE;
  GVariant* result = nullptr;
  // Unpacking "v" gives a reference of our own, which is released at once because only the
  // dismissed flag matters here.
  g_variant_get(parameters, "(bv)", &dismissed, &result);
  if (result != nullptr) g_variant_unref(result);
  state->dismissed = dismissed;
  state->completed = true;
}

gboolean OnPromptTimeout(gpointer data) {
  static_cast<PromptState*>(data)->timed_out = true;
  return G_SOURCE_REMOVE;
}

KeyringResult SecretService::RunPrompt(const std::string& path) {
  if (path == kNoPrompt) return Result(KeyringStatus::kDone);
  if (!options_.may_prompt) return Result(KeyringStatus::kLocked);
  // The Completed signal is delivered in the main context that is the
  // thread's default when it is subscribed to: one of our own, run here.
  GMainContext* context = g_main_context_new();
  // This must come before the subscription, which remembers the thread's default context at that
  // moment. Without it the signal would go to a context that the loop below does not run.
  g_main_context_push_thread_default(context);
  PromptState state;
  // Subscribed before Prompt is called, so that a Completed signal sent right after the call is
  // not missed.
  const guint subscription = g_dbus_connection_signal_subscribe(
      bus_, nullptr, kPrompt, "Completed", path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, OnPromptCompleted, &state, nullptr);
  KeyringResult result;
  Variant reply =
      Call(path, kPrompt, "Prompt", g_variant_new("(s)", ""), nullptr, &result);
  if (reply) {
    // Attached to the private context, as a timer in the default one would not fire in this loop.
    // A prompt_seconds of 0 or below becomes 1; a negative number cast to guint would wait for
    // ages.
    GSource* timer = g_timeout_source_new_seconds(
        static_cast<guint>(std::max(options_.prompt_seconds, 1)));
    g_source_set_callback(timer, OnPromptTimeout, &state, nullptr);
    g_source_attach(timer, context);
    while (!state.completed && !state.timed_out) {
      // Blocks until something is ready, so the loop does not spin. The timer guarantees a wake-up
      // even if the signal never comes.
      g_main_context_iteration(context, TRUE);
    }
    g_source_destroy(timer);
    g_source_unref(timer);
    // Nobody answered in time, so the service is asked to take its prompt down. Whatever it
    // replies, the result remains kLocked unless the prompt completed.
    if (!state.completed) {
      KeyringResult ignored;
      Call(path, kPrompt, "Dismiss", nullptr, nullptr, &ignored);
    }
  }
  // state lives on this stack frame, so the subscription has to end before the return. The loop
  // that follows then works off what is still queued in the context, while it is still the
  // thread's default, before the context is released.
  g_dbus_connection_signal_unsubscribe(bus_, subscription);
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (!reply) return result;
  return Result(state.completed && !state.dismissed ? KeyringStatus::kDone
                                                    : KeyringStatus::kLocked);
}

// The service answers with the objects it could open at once and the path of a prompt for the
// rest. Without a prompt the count decides: one object asked for and an empty list back means
// kLocked. With a prompt, its outcome becomes the result.
KeyringResult SecretService::Unlock(const std::vector<std::string>& objects) {
  KeyringResult result;
  Variant reply =
      Call(kServicePath, kService, "Unlock",
           g_variant_new("(@ao)", PathArray(objects)), "(aoo)", &result);
  if (!reply) return result;
  GVariant* unlocked = nullptr;
  const gchar* prompt = nullptr;
  g_variant_get(reply.get(), "(@ao&o)", &unlocked, &prompt);
  Variant opened(unlocked);
  if (std::string(prompt) == kNoPrompt) {
    return Result(Paths(opened.get()).size() >= objects.size()
                      ? KeyringStatus::kDone
                      : KeyringStatus::kLocked);
  }
  return RunPrompt(prompt);
}

KeyringResult SecretService::SecretOf(const std::string& item, Secret* secret) {
  KeyringResult result;
  // The session path tells the service which negotiated key to encrypt with, so the reply can only
  // be decrypted through the transfer_ that opened this session.
  Variant reply =
      Call(item, kItem, "GetSecret", g_variant_new("(o)", session_.c_str()),
           "((oayays))", &result);
  if (!reply) return result;
  GVariant* iv = nullptr;
  GVariant* value = nullptr;
  // The null pointers skip the session path and the content type. The two "@ay" values come with
  // references of their own, held by the owners below while their bytes are being read.
  g_variant_get(reply.get(), "((&o@ay@ay&s))", nullptr, &iv, &value, nullptr);
  Variant iv_owner(iv), value_owner(value);
  gsize iv_size = 0, size = 0;
  const void* iv_data = g_variant_get_fixed_array(iv, &iv_size, 1);
  const void* data = g_variant_get_fixed_array(value, &size, 1);
  if (!transfer_.Decrypt(static_cast<const std::uint8_t*>(iv_data), iv_size,
                         static_cast<const std::uint8_t*>(data), size,
                         secret)) {
    return Result(KeyringStatus::kFailed, "the stored secret does not decrypt");
  }
  return Result(KeyringStatus::kDone);
}

// The result is floating and has to go straight into a call's parameters, which take it over. The
// tuple holds its own references to both byte arrays, so the local owners may release theirs on
// return.
GVariant* SecretService::Encrypted(const Secret& secret) {
  std::vector<std::uint8_t> iv, data;
  if (!transfer_.Encrypt(secret, &iv, &data)) return nullptr;
  Variant iv_value = Bytes(iv.data(), iv.size());
  Variant data_value = Bytes(data.data(), data.size());
  return g_variant_new("(o@ay@ays)", session_.c_str(), iv_value.get(),
                       data_value.get(), "text/plain");
}

}  // namespace

std::string KeyringLabel(const std::string& host, const std::string& user) {
  return "Tavrin: " + user + "@" + host + " (SMTP)";
}

KeyringResult LookUpSmtpSecret(const std::string& host, const std::string& user,
                               const KeyringOptions& options, Secret* secret,
                               KeyringItem* item) {
  ProtectSecrets();
  SecretService service(options);
  KeyringResult result = service.Open();
  if (result.status != KeyringStatus::kDone) return result;
  Variant reply =
      service.Call(kServicePath, kService, "SearchItems",
                   g_variant_new("(@a{ss})", Attributes(host, user, false)),
                   "(aoao)", &result);
  if (!reply) return result;
  GVariant* unlocked_array = nullptr;
  GVariant* locked_array = nullptr;
  g_variant_get(reply.get(), "(@ao@ao)", &unlocked_array, &locked_array);
  Variant unlocked_owner(unlocked_array), locked_owner(locked_array);
  const std::vector<std::string> unlocked = Paths(unlocked_array);
  const std::vector<std::string> locked = Paths(locked_array);
  std::string found;
  // An item that is already open wins, as it can be read without a prompt. When several match, the
  // first one listed is taken; only if all matches are locked is one of them unlocked.
  if (!unlocked.empty()) {
    found = unlocked.front();
  } else if (!locked.empty()) {
    found = locked.front();
    result = service.Unlock({found});
    if (result.status != KeyringStatus::kDone) return result;
  } else {
    return Result(KeyringStatus::kNotFound);
  }
  result = service.SecretOf(found, secret);
  // *item is set only once the secret has been read, so after any other result it keeps what the
  // caller had in it.
  if (result.status == KeyringStatus::kDone) item->path = found;
  return result;
}

KeyringResult StoreSmtpSecret(const std::string& host, const std::string& user,
                              const Secret& secret, const KeyringItem& item,
                              const KeyringOptions& options) {
  ProtectSecrets();
  SecretService service(options);
  KeyringResult result = service.Open();
  if (result.status != KeyringStatus::kDone) return result;
  // The look-up's item is updated in place, which leaves its label and attributes alone. Its
  // keyring may have been locked since, so it is unlocked again.
  if (!item.path.empty()) {
    result = service.Unlock({item.path});
    if (result.status != KeyringStatus::kDone) return result;
    // Encrypted only after the unlock has succeeded: the value is floating, and an early return
    // before it reaches a call would leak it.
    GVariant* value = service.Encrypted(secret);
    if (value == nullptr) return Result(KeyringStatus::kFailed, "encryption");
    service.Call(item.path, kItem, "SetSecret",
                 g_variant_new("(@(oayays))", value), nullptr, &result);
    return result;
  }
  Variant alias = service.Call(kServicePath, kService, "ReadAlias",
                               g_variant_new("(s)", "default"), "(o)", &result);
  if (!alias) return result;
  const gchar* collection = nullptr;
  g_variant_get(alias.get(), "(&o)", &collection);
  if (std::string(collection) == kNoPrompt) {
    return Result(KeyringStatus::kFailed, "there is no default keyring");
  }
  // Copied, because collection points into alias.
  const std::string path = collection;
  result = service.Unlock({path});
  if (result.status != KeyringStatus::kDone) return result;
  // Made before the builder is started, so that the failure return leaves no half-filled builder
  // behind.
  GVariant* value = service.Encrypted(secret);
  if (value == nullptr) return Result(KeyringStatus::kFailed, "encryption");
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}",
                        "org.freedesktop.Secret.Item.Label",
                        g_variant_new_string(KeyringLabel(host, user).c_str()));
  g_variant_builder_add(&properties, "{sv}",
                        "org.freedesktop.Secret.Item.Attributes",
                        Attributes(host, user, true));
  // The call consumes both the builder and value. TRUE asks the service to replace an item with
  // the same attributes instead of adding a second one.
  Variant created =
      service.Call(path, kCollection, "CreateItem",
                   g_variant_new("(a{sv}@(oayays)b)", &properties, value, TRUE),
                   "(oo)", &result);
  if (!created) return result;
  const gchar* prompt = nullptr;
  g_variant_get(created.get(), "(&o&o)", nullptr, &prompt);
  // The new item's path is skipped. The service may still want a prompt before it stores anything,
  // so the outcome of that prompt is the result; with "/" it is kDone at once.
  return service.RunPrompt(prompt);
}

}  // namespace tavrin
