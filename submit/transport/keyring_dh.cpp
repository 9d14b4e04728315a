// The arithmetic is our own, on 1024-bit numbers only: Montgomery
// multiplication and a ladder whose steps do not depend on the exponent's
// bits. The hash, the cipher and the random bytes come from GnuTLS.
#include "submit/transport/keyring_dh.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <string.h>

#include <array>

namespace tavrin {
namespace {

constexpr int kLimbs =
    32;  // 1024 bits in 32-bit limbs, least significant first
using Number = std::array<std::uint32_t, kLimbs>;

// RFC 2409, 6.2: the second Oakley group, 2^1024 - 2^960 - 1 +
// 2^64 * (floor(2^894 pi) + 129093).
constexpr std::uint8_t kPrime[kDhBytes] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2,
    0x21, 0x68, 0xC2, 0x34, 0xC4, 0xC6, 0x62, 0x8B, 0x80, 0xDC, 0x1C, 0xD1,
    0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74, 0x02, 0x0B, 0xBE, 0xA6,
    0x3B, 0x13, 0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD,
    0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30, 0x2B, 0x0A, 0x6D,
    0xF2, 0x5F, 0x14, 0x37, 0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45,
    0xE4, 0x85, 0xB5, 0x76, 0x62, 0x5E, 0x7E, 0xC6, 0xF4, 0x4C, 0x42, 0xE9,
    0xA6, 0x37, 0xED, 0x6B, 0x0B, 0xFF, 0x5C, 0xB6, 0xF4, 0x06, 0xB7, 0xED,
    0xEE, 0x38, 0x6B, 0xFB, 0x5A, 0x89, 0x9F, 0xA5, 0xAE, 0x9F, 0x24, 0x11,
    0x7C, 0x4B, 0x1F, 0xE6, 0x49, 0x28, 0x66, 0x51, 0xEC, 0xE6, 0x53, 0x81,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

// The bytes are big-endian while limb 0 is the least significant, so the limbs are read from the
// end: i = 0 takes bytes 124 to 127.
Number FromBytes(const std::uint8_t* bytes) {
  Number n{};
  for (int i = 0; i < kLimbs; ++i) {
    const std::uint8_t* b = bytes + kDhBytes - 4 * (i + 1);
    n[i] = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
           (std::uint32_t{b[2]} << 8) | b[3];
  }
  return n;
}

void ToBytes(const Number& n, std::uint8_t* bytes) {
  for (int i = 0; i < kLimbs; ++i) {
    std::uint8_t* b = bytes + kDhBytes - 4 * (i + 1);
    b[0] = static_cast<std::uint8_t>(n[i] >> 24);
    b[1] = static_cast<std::uint8_t>(n[i] >> 16);
    b[2] = static_cast<std::uint8_t>(n[i] >> 8);
    b[3] = static_cast<std::uint8_t>(n[i]);
  }
}

// out = a - b; returns the borrow (1 when a < b).
std::uint32_t Subtract(const std::uint32_t* a, const Number& b, Number* out) {
  std::uint64_t borrow = 0;
  for (int i = 0; i < kLimbs; ++i) {
    // The difference wraps in 64 bits when it is negative, which sets bit 32: 0 - 1 leaves the
    // limb 0xFFFFFFFF and a borrow of 1 for the next limb.
    std::uint64_t d = std::uint64_t{a[i]} - b[i] - borrow;
    (*out)[i] = static_cast<std::uint32_t>(d);
    borrow = (d >> 32) & 1;
  }
  return static_cast<std::uint32_t>(borrow);
}

// a where mask is all ones, else b.
void Select(std::uint32_t mask, const std::uint32_t* a, const Number& b,
            Number* out) {
  // Works limb by limb without a branch, so out may be the same number as b, as the constructor
  // below uses it. mask has to be all ones or all zeros; anything else would mix the two numbers.
  for (int i = 0; i < kLimbs; ++i) (*out)[i] = (a[i] & mask) | (b[i] & ~mask);
}

struct Montgomery {
  Number p;
  std::uint32_t p_inv;  // -p^-1 mod 2^32
  Number r2;            // 2^2048 mod p

  Montgomery() : p(FromBytes(kPrime)) {
    std::uint32_t inv = 1;
    // Newton's iteration: 1 is the inverse of an odd number mod 2, and each round doubles the
    // correct bits, so five rounds give 32. Here p[0] is 0xFFFFFFFF, inv goes 1, 3, 15, 255,
    // 65535, 0xFFFFFFFF, and p_inv becomes 1.
    for (int i = 0; i < 5; ++i) inv *= 2 - p[0] * inv;
    p_inv = 0u - inv;
    // 2^2048 mod p by doubling 1, reducing each time.
    Number x{};
    x[0] = 1;
    for (int bit = 0; bit < 2 * 32 * kLimbs; ++bit) {
      // The bit shifted out of the top limb would be lost otherwise. As x is below p before each
      // doubling, 2x is below 2p and a single subtraction brings it back.
      std::uint32_t carry = x[kLimbs - 1] >> 31;
      for (int i = kLimbs - 1; i > 0; --i)
        x[i] = (x[i] << 1) | (x[i - 1] >> 31);
      x[0] <<= 1;
      Number less;
      std::uint32_t borrow = Subtract(x.data(), p, &less);
      // Keep x - p when x (with its carry) is at least p.
      std::uint32_t keep = 0u - (carry | (borrow ^ 1));
      Select(keep, less.data(), x, &x);
    }
    r2 = x;
  }

  // a * b / 2^1024 mod p, for a and b below p.
  Number Multiply(const Number& a, const Number& b) const {
    std::uint32_t t[kLimbs + 2] = {};
    // Each round adds a * b[i], then a multiple of p that makes the lowest limb zero, and moves
    // everything down one limb. After 32 rounds that is the division by 2^1024. No sum overflows:
    // the largest, (2^32-1)^2 + 2(2^32-1), is exactly 2^64 - 1.
    for (int i = 0; i < kLimbs; ++i) {
      std::uint64_t carry = 0;
      for (int j = 0; j < kLimbs; ++j) {
        std::uint64_t s =
            std::uint64_t{t[j]} + std::uint64_t{a[j]} * b[i] + carry;
        t[j] = static_cast<std::uint32_t>(s);
        carry = s >> 32;
      }
      std::uint64_t s = std::uint64_t{t[kLimbs]} + carry;
      t[kLimbs] = static_cast<std::uint32_t>(s);
      t[kLimbs + 1] = static_cast<std::uint32_t>(s >> 32);
      // Chosen so that t[0] + m * p[0] is 0 mod 2^32. With p_inv = 1, m is t[0] itself and the sum
      // is t[0] * 2^32, which leaves only a carry.
      const std::uint32_t m = t[0] * p_inv;
      s = std::uint64_t{t[0]} + std::uint64_t{m} * p[0];
      carry = s >> 32;
      for (int j = 1; j < kLimbs; ++j) {
        s = std::uint64_t{t[j]} + std::uint64_t{m} * p[j] + carry;
        t[j - 1] = static_cast<std::uint32_t>(s);
        carry = s >> 32;
      }
      s = std::uint64_t{t[kLimbs]} + carry;
      t[kLimbs - 1] = static_cast<std::uint32_t>(s);
      t[kLimbs] = t[kLimbs + 1] + static_cast<std::uint32_t>(s >> 32);
    }
    // t is below 2p: one subtraction of p at most, kept when t >= p.
    Number less, low, out;
    std::uint32_t borrow = Subtract(t, p, &less);
    // A set limb above the 1024 bits means t is over p even when the subtraction of the low limbs
    // borrows, so either condition keeps the difference.
    std::uint32_t keep = 0u - ((t[kLimbs] != 0) | (borrow ^ 1));
    for (int i = 0; i < kLimbs; ++i) low[i] = t[i];
    Select(keep, less.data(), low, &out);
    explicit_bzero(t, sizeof(t));
    return out;
  }
};

// Built on first use and shared from then on, since the constructor's 2048 doublings are needed
// only once; C++ makes the initialisation of a local static thread-safe.
const Montgomery& Group() {
  static const Montgomery group;
  return group;
}

void Swap(std::uint32_t mask, Number* a, Number* b) {
  for (int i = 0; i < kLimbs; ++i) {
    std::uint32_t d = ((*a)[i] ^ (*b)[i]) & mask;
    (*a)[i] ^= d;
    (*b)[i] ^= d;
  }
}

// Whether 1 < value < p - 1.
bool InGroup(const std::uint8_t* value) {
  const Number v = FromBytes(value);
  const Number& p = Group().p;
  Number p_minus_1 = p;
  p_minus_1[0] -= 1;  // p is odd
  Number diff;
  if (Subtract(v.data(), p_minus_1, &diff) == 0) return false;  // v >= p - 1
  for (int i = 1; i < kLimbs; ++i) {
    if (v[i] != 0) return true;
  }
  return v[0] > 1;
}

bool Hmac(const std::uint8_t* key, std::size_t key_size,
          const std::uint8_t* data, std::size_t size, std::uint8_t* out) {
  return gnutls_hmac_fast(GNUTLS_MAC_SHA256, key, key_size, data, size, out) ==
         0;
}

bool Cipher(bool encrypt, const std::uint8_t* key, const std::uint8_t* iv,
            const std::uint8_t* in, std::uint8_t* out, std::size_t size) {
  // 16 bytes is both the AES-128 key size and the block size of the IV. The casts are there
  // because gnutls_datum_t has no const pointer. CBC works on whole blocks, so size must be a
  // multiple of 16; the callers handle the padding.
  gnutls_datum_t key_datum = {const_cast<std::uint8_t*>(key), 16};
  gnutls_datum_t iv_datum = {const_cast<std::uint8_t*>(iv), 16};
  gnutls_cipher_hd_t handle;
  if (gnutls_cipher_init(&handle, GNUTLS_CIPHER_AES_128_CBC, &key_datum,
                         &iv_datum) != 0) {
    return false;
  }
  int rc = encrypt ? gnutls_cipher_encrypt2(handle, in, size, out, size)
                   : gnutls_cipher_decrypt2(handle, in, size, out, size);
  gnutls_cipher_deinit(handle);
  return rc == 0;
}

}  // namespace

// base must be below p, as Multiply requires; Begin passes 2, and Finish passes a value that
// InGroup has accepted.
void DhPower(const std::uint8_t* base, const std::uint8_t* exponent,
             std::uint8_t* result) {
  const Montgomery& g = Group();
  Number one{};
  one[0] = 1;
  Number r0 = g.Multiply(one, g.r2);              // 1 in Montgomery form
  Number r1 = g.Multiply(FromBytes(base), g.r2);  // the base
  const Number e = FromBytes(exponent);
  // The ladder keeps r1 = r0 * base and does one multiplication and one squaring for every bit,
  // the swaps choosing which number is squared. For exponent 5 (binary 101), r0 goes from 1 to
  // base, base^2 and base^5.
  for (int bit = 32 * kLimbs - 1; bit >= 0; --bit) {
    const std::uint32_t mask = 0u - ((e[bit / 32] >> (bit % 32)) & 1);
    Swap(mask, &r0, &r1);
    r1 = g.Multiply(r0, r1);
    r0 = g.Multiply(r0, r0);
    Swap(mask, &r0, &r1);
  }
  // Multiplying by plain 1 divides by 2^1024, which takes the result out of Montgomery form.
  Number out = g.Multiply(r0, one);
  ToBytes(out, result);
  explicit_bzero(r0.data(), sizeof(r0));
  explicit_bzero(r1.data(), sizeof(r1));
  explicit_bzero(out.data(), sizeof(out));
}

KeyringTransfer::~KeyringTransfer() {
  // explicit_bzero, since the compiler may drop a plain memset on an object that is about to die.
  explicit_bzero(private_, sizeof(private_));
  explicit_bzero(key_, sizeof(key_));
}

// Starts a new exchange: an earlier key is no longer used from here on. An empty vector means that
// no random bytes were to be had.
std::vector<std::uint8_t> KeyringTransfer::Begin() {
  ready_ = false;
  if (gnutls_rnd(GNUTLS_RND_KEY, private_, sizeof(private_)) != 0) return {};
  private_[0] &= 0x7F;  // below 2^1023, and so below p
  std::uint8_t two[kDhBytes] = {};
  two[kDhBytes - 1] = 2;
  std::vector<std::uint8_t> mine(kDhBytes);
  DhPower(two, private_, mine.data());
  return mine;
}

bool KeyringTransfer::Finish(const std::uint8_t* peer, std::size_t size) {
  ready_ = false;
  // The peer may send its number with extra leading zeros or with fewer than 128 bytes. Zeros are
  // stripped here and the rest is set flush right below, so 127 bytes land at offset 1. An empty
  // answer becomes 0, which InGroup refuses.
  while (size > 0 && *peer == 0) {
    ++peer;
    --size;
  }
  if (size > kDhBytes) return false;
  std::uint8_t theirs[kDhBytes] = {};
  if (size > 0) memcpy(theirs + kDhBytes - size, peer, size);
  if (!InGroup(theirs)) return false;
  // The shared value as the prime's whole 128 bytes, leading zeros kept.
  std::uint8_t shared[kDhBytes];
  DhPower(theirs, private_, shared);
  const std::uint8_t salt[32] = {};
  std::uint8_t prk[32];
  const std::uint8_t first = 1;
  std::uint8_t okm[32];
  // HKDF with SHA-256: the first HMAC extracts prk from the shared value, the second expands it
  // with the counter byte 1 into one 32-byte block, of which the key takes the front.
  bool ok = Hmac(salt, sizeof(salt), shared, sizeof(shared), prk) &&
            Hmac(prk, sizeof(prk), &first, 1, okm);
  if (ok) memcpy(key_, okm, sizeof(key_));
  explicit_bzero(shared, sizeof(shared));
  explicit_bzero(prk, sizeof(prk));
  explicit_bzero(okm, sizeof(okm));
  // The private number serves one exchange, so another Finish needs a new Begin first.
  explicit_bzero(private_, sizeof(private_));
  ready_ = ok;
  return ok;
}

bool KeyringTransfer::Decrypt(const std::uint8_t* iv, std::size_t iv_size,
                              const std::uint8_t* data, std::size_t size,
                              Secret* out) const {
  out->Wipe();
  // An empty input is refused too, because the padding check reads the last byte.
  if (!ready_ || iv_size != 16 || size == 0 || size % 16 != 0) return false;
  char* plain = out->Prepare(size);
  if (plain == nullptr) return false;
  auto* bytes = reinterpret_cast<std::uint8_t*>(plain);
  if (!Cipher(false, key_, iv, data, bytes, size)) {
    out->Wipe();
    return false;
  }
  const std::size_t pad = bytes[size - 1];
  bool padded = pad >= 1 && pad <= 16;
  // All pad bytes must hold the pad length. A 16-byte block ending in five bytes of value 5
  // carries 11 bytes of text. pad is at most 16 and size at least 16, so the index stays in range.
  for (std::size_t i = 0; padded && i < pad; ++i) {
    padded = bytes[size - 1 - i] == pad;
  }
  if (!padded) {
    out->Wipe();
    return false;
  }
  out->SetSize(size - pad);
  explicit_bzero(bytes + size - pad, pad);
  return true;
}

bool KeyringTransfer::Encrypt(const Secret& plain,
                              std::vector<std::uint8_t>* iv,
                              std::vector<std::uint8_t>* data) const {
  if (!ready_) return false;
  // Always 1 to 16 bytes: 11 bytes of text get 5, while 16 get a whole extra block of 16, so that
  // Decrypt finds padding in every case.
  const std::size_t pad = 16 - plain.size() % 16;
  const std::size_t size = plain.size() + pad;
  Secret padded;  // the plain text with its padding, in locked memory
  char* room = padded.Prepare(size);
  if (room == nullptr) return false;
  memcpy(room, plain.data(), plain.size());
  memset(room + plain.size(), static_cast<int>(pad), pad);
  padded.SetSize(size);
  iv->assign(16, 0);
  // A new IV for each call, so the same password encrypts differently each time; it travels next
  // to the data.
  if (gnutls_rnd(GNUTLS_RND_NONCE, iv->data(), iv->size()) != 0) return false;
  data->assign(size, 0);
  return Cipher(true, key_, iv->data(),
                reinterpret_cast<const std::uint8_t*>(padded.data()),
                data->data(), size);
}

}  // namespace tavrin
