// The user's keyring through the Secret Service (org.freedesktop.secrets:
// GNOME Keyring, KWallet, KeePassXC) on the session bus: the SMTP password
// looked up and stored by the attributes msmtp and secret-tool use (host,
// service "smtp", user), so that one stored with
//   secret-tool store --label=... host HOST service smtp user USER
// is found. Secrets cross the bus encrypted (keyring_dh.h).
#ifndef TAVRIN_SUBMIT_TRANSPORT_KEYRING_H_
#define TAVRIN_SUBMIT_TRANSPORT_KEYRING_H_

#include <string>

#include "submit/transport/secret.h"

namespace tavrin {

enum class KeyringStatus {
  kDone,       // found (into the secret) or stored
  kNotFound,   // the service holds no secret for these attributes
  kLocked,     // the keyring stayed locked: its unlock prompt was not to be
               // shown, or was dismissed or not answered in time
  kNoService,  // no session bus, or no Secret Service on it
  kFailed,     // the service failed; detail says how
};

struct KeyringResult {
  KeyringStatus status = KeyringStatus::kFailed;
  // For kNoService and kFailed: what went wrong, as GLib or the service
  // said it (English; never holds the secret).
  std::string detail;
};

struct KeyringOptions {
  // Whether a locked keyring may be unlocked through the service's own
  // prompt (on the desktop). When false, a locked keyring is kLocked.
  bool may_prompt = false;
  int timeout_seconds = 60;  // for each call on the bus
  int prompt_seconds = 120;  // for the person at the unlock prompt
};

// Which stored secret a look-up found, for storing a better one in its
// place after the server refused it.
struct KeyringItem {
  std::string path;  // its D-Bus object; empty when none was found
};

// Looks up the secret stored for host, service "smtp" and user; on kDone
// it is in *secret and *item names where it came from.
KeyringResult LookUpSmtpSecret(const std::string& host, const std::string& user,
                               const KeyringOptions& options, Secret* secret,
                               KeyringItem* item);

// Stores secret for host, service "smtp" and user in the default keyring,
// in place of the one that already has these attributes; when item names
// one (a look-up found it), that one is given the new secret instead.
KeyringResult StoreSmtpSecret(const std::string& host, const std::string& user,
                              const Secret& secret, const KeyringItem& item,
                              const KeyringOptions& options);

// The label a stored secret gets in the keyring's own window.
std::string KeyringLabel(const std::string& host, const std::string& user);

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_TRANSPORT_KEYRING_H_
