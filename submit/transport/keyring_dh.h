// The Secret Service's encrypted transfer of secrets,
// "dh-ietf1024-sha256-aes128-cbc-pkcs7": a Diffie-Hellman exchange in the
// 1024-bit MODP group of RFC 2409 (generator 2), the shared value through
// HKDF-SHA256 (no salt, no info) to an AES-128 key, and each secret
// AES-128-CBC with PKCS#7 padding under an IV of its own. Over it a
// password crosses the session bus, and GLib's buffers, only encrypted.
#ifndef TAVRIN_SUBMIT_TRANSPORT_KEYRING_DH_H_
#define TAVRIN_SUBMIT_TRANSPORT_KEYRING_DH_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "submit/transport/secret.h"

namespace tavrin {

inline constexpr char kKeyringTransferAlgorithm[] =
    "dh-ietf1024-sha256-aes128-cbc-pkcs7";
inline constexpr std::size_t kDhBytes = 128;

// base ** exponent mod the group's prime, each a big-endian number of
// kDhBytes bytes. For the exchange and its tests.
void DhPower(const std::uint8_t* base, const std::uint8_t* exponent,
             std::uint8_t* result);

class KeyringTransfer {
 public:
  KeyringTransfer() = default;
  KeyringTransfer(const KeyringTransfer&) = delete;
  KeyringTransfer& operator=(const KeyringTransfer&) = delete;
  ~KeyringTransfer();

  // Draws a private value and returns the public one (kDhBytes, big
  // endian) to send to the service; empty when no random bytes could be
  // had.
  std::vector<std::uint8_t> Begin();
  // Takes the service's public value (big endian, at most kDhBytes after
  // leading zeros) and derives the key. False when the value is not one
  // of the group (0, 1, p - 1 or beyond), which no honest service sends.
  bool Finish(const std::uint8_t* peer, std::size_t size);
  // The plain text of one secret the service sent (its IV and cipher
  // text), into *out; false when it does not decrypt to a padded text.
  bool Decrypt(const std::uint8_t* iv, std::size_t iv_size,
               const std::uint8_t* data, std::size_t size, Secret* out) const;
  // One secret to send: a fresh IV and the cipher text of plain.
  bool Encrypt(const Secret& plain, std::vector<std::uint8_t>* iv,
               std::vector<std::uint8_t>* data) const;

 private:
  std::uint8_t private_[kDhBytes] = {};
  std::uint8_t key_[16] = {};
  bool ready_ = false;
};

}  // namespace tavrin

#endif  // TAVRIN_SUBMIT_TRANSPORT_KEYRING_DH_H_
