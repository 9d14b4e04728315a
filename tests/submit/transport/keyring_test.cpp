// The keyring against a real Secret Service (GNOME Keyring on a bus of the
// test's own, secrets stored and read back with secret-tool), and the
// encrypted transfer's arithmetic against values Python's pow() gave.
#include "submit/transport/keyring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "submit/transport/keyring_dh.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_keyring.h"

namespace tavrin {
namespace {

using testing::ScopedEnv;
using testing::TestKeyring;

// Turns a hex number into exactly kDhBytes big-endian bytes, padding with zeros on the left: "10"
// becomes zeros followed by 0x10. The text may have at most 2 * kDhBytes digits; with more, the
// unsigned subtraction would wrap round.
std::vector<std::uint8_t> FromHex(const std::string& hex) {
  std::string padded = std::string(2 * kDhBytes - hex.size(), '0') + hex;
  std::vector<std::uint8_t> out(kDhBytes);
  for (std::size_t i = 0; i < kDhBytes; ++i) {
    out[i] = static_cast<std::uint8_t>(
        std::stoi(padded.substr(2 * i, 2), nullptr, 16));
  }
  return out;
}

// Goes the other way from FromHex. Exactly kDhBytes bytes are read, and the leading zeros are
// dropped so that the result compares equal to the short forms in the table, such as "10000".
std::string Hex(const std::uint8_t* bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < kDhBytes; ++i) {
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 15]);
  }
  std::size_t first = out.find_first_not_of('0');
  // When the number is zero there is no digit left to start from, so one "0" stands for it.
  return first == std::string::npos ? "0" : out.substr(first);
}

// The modulus p. Its last digit is f, so the tests get numbers just below it by swapping that
// digit, with no borrow: e gives p - 1, d gives p - 2 and 7 gives p - 8.
const std::string kPrimeHex =
    "ffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b"
    "139b22514a08798e3404ddef9519b3cd3a431b302b0a6df25f14374fe1356d6d51c245e485"
    "b576625e7ec6f44c42e9a637ed6b0bff5cb6f406b7edee386bfb5a899fa5ae9f24117c4b1f"
    "e649286651ece65381ffffffffffffffff";
const std::string kBigBase =
    "9225b916768c9d224ca68a3c74052617df0f59f85647fdd88e2b130d29a60bb8b66a94b0a1"
    "0812c7ef2b94326eeb71f73e309f76e16f5110bc4472b706c117319225b916768c9d224ca6"
    "8a3c74052617df0f59f85647fdd88e2b130d29a60bb8b66a94b0a10812c7ef2b94326eeb71"
    "f73e309f76e16f5110bc4472b706c11731";
const std::string kBigExponent =
    "162b3d0c6ab296bdfc09cc5c84ef6ad134a5eab32064f783a2747e5f9387f5485bed6a94e2"
    "792664507a3d093ddd2b07abe55b4f068e2ee51b1a852f58d60894162b3d0c6ab296bdfc09"
    "cc5c84ef6ad134a5eab32064f783a2747e5f9387f5485bed6a94e2792664507a3d093ddd2b"
    "07abe55b4f068e2ee51b1a852f58d60894";

// Base, exponent and result are all hex, so the exponent "10" is 16 and 2^16 reads 10000. Two rows
// can be checked by hand: 2^(p-1) is 1 by Fermat, and p - 2 is -2 modulo p, so its cube is -8,
// that is p - 8, the prime with its last digit changed to 7.
TEST(KeyringDhTest, PowersAgreeWithPython) {
  const struct {
    const char* label;
    std::string base, exponent, result;
  } cases[] = {
      {"2^1", "2", "1", "2"},
      {"2^16", "2", "10", "10000"},
      {"anything^0", kBigBase, "0", "1"},
      {"Fermat: 2^(p-1)", "2", kPrimeHex.substr(0, kPrimeHex.size() - 1) + "e",
       "1"},
      {"(p-2)^3, the largest base",
       kPrimeHex.substr(0, kPrimeHex.size() - 1) + "d", "3",
       kPrimeHex.substr(0, kPrimeHex.size() - 1) + "7"},
      {"large base and exponent", kBigBase, kBigExponent,
       "fb981da5cd8cc31672c2d7173916e7b33fbf6f320b3d103c0b91868c6ea7cea2eae1ea"
       "71c19694e740b85427fbb14a2d0a32ea43d9f6f4f8a2911ea981a4021ffdd6d4ded112"
       "452771f087b4b122db65068ea6b4d6421f7cd7c9156be8a9cc44da115cacab1660fef1"
       "8aa7fd7c6273811deefa4b21021c8869cc736d38e4758f"},
      {"2^large", "2", kBigExponent,
       "e9141cf52eaeb1a6cea96824bde5a669aac3df68d7a9195595251b2396726e5603108c"
       "287a830a19cb7c6e922d24954b433711aa9ceab975c3debf973aeef8caf0ca96a567fc"
       "cac101b51012df52d14bd1d849ce99882d8a0f3e02a7609392116d542e71bbac43ecb9"
       "eae97b9f0cd65e2d8d208296a613cf87215040834924d4"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> base = FromHex(c.base);
    std::vector<std::uint8_t> exponent = FromHex(c.exponent);
    std::uint8_t result[kDhBytes];
    // DhPower is given no lengths, so each buffer has to be kDhBytes long; FromHex sees to that
    // even for a base of "2".
    DhPower(base.data(), exponent.data(), result);
    EXPECT_EQ(Hex(result), c.result) << c.label;
  }
}

// Two ends of the exchange agree on a key: what one encrypts the other
// decrypts, for lengths around the cipher's block.
TEST(KeyringDhTest, TwoEndsAgreeAndPaddingRoundTrips) {
  KeyringTransfer a, b;
  // Both ends must begin before either can finish, since Finish takes the value the other end's
  // Begin returned.
  std::vector<std::uint8_t> from_a = a.Begin(), from_b = b.Begin();
  ASSERT_EQ(from_a.size(), kDhBytes);
  ASSERT_TRUE(a.Finish(from_b.data(), from_b.size()));
  ASSERT_TRUE(b.Finish(from_a.data(), from_a.size()));
  // The sizes lie on both sides of a 16-byte block, with the empty secret and a long one besides.
  for (std::size_t size : {0, 1, 15, 16, 17, 32, 1000}) {
    Secret plain;
    std::string text(size, 'x');
    // Puts bytes above 0x7f into the text without changing its length, so the size checks below
    // still hold.
    if (size > 3) text.replace(0, 3, "\xe5\xaf\x86");  // UTF-8 of 密
    plain.Assign(text.data(), text.size());
    std::vector<std::uint8_t> iv, data;
    ASSERT_TRUE(a.Encrypt(plain, &iv, &data)) << size;
    // Padding adds 1 to 16 bytes, a whole block when the text already fills its last one: 0 and 15
    // bytes give 16, 16 gives 32, and 1000 gives 1008.
    EXPECT_EQ(data.size(), (size / 16 + 1) * 16) << size;
    Secret back;
    ASSERT_TRUE(
        b.Decrypt(iv.data(), iv.size(), data.data(), data.size(), &back))
        << size;
    EXPECT_EQ(std::string(back.data(), back.size()), text) << size;
    // A changed cipher text never gives the text back (its padding almost
    // always fails; CBC has no check of its own beyond it).
    data.back() ^= 0x5a;
    if (b.Decrypt(iv.data(), iv.size(), data.data(), data.size(), &back)) {
      EXPECT_NE(std::string(back.data(), back.size()), text) << size;
    }
    // Nor does one cut to a length that is not whole blocks.
    EXPECT_FALSE(
        b.Decrypt(iv.data(), iv.size(), data.data(), data.size() - 1, &back))
        << size;
    // The same Secret received the decrypted text earlier in this round, so a failed Decrypt has
    // to leave it empty, not holding an old result.
    EXPECT_TRUE(back.empty()) << size;
  }
}

// Powers of 0, 1 and p - 1 never leave those three values, so they could not give a secret key,
// and p itself is 0 modulo p. Each row uses a new KeyringTransfer, so no refusal can depend on the
// one before.
TEST(KeyringDhTest, RefusesValuesOutsideTheGroup) {
  const struct {
    const char* label;
    std::vector<std::uint8_t> value;
  } errors[] = {
      {"empty", {}},
      {"0", {0}},
      {"1", {1}},
      {"p - 1", FromHex(kPrimeHex.substr(0, kPrimeHex.size() - 1) + "e")},
      {"p", FromHex(kPrimeHex)},
      {"longer than the prime", std::vector<std::uint8_t>(kDhBytes + 1, 0xff)},
  };
  for (const auto& e : errors) {
    KeyringTransfer t;
    t.Begin();
    EXPECT_FALSE(t.Finish(e.value.data(), e.value.size())) << e.label;
  }
  KeyringTransfer t;
  t.Begin();
  std::vector<std::uint8_t> padded = {0, 0, 2};  // leading zeros are fine
  EXPECT_TRUE(t.Finish(padded.data(), padded.size()));
}

// Gives each test a Secret Service of its own. The address is known only once Start has succeeded,
// so the variable is set after it. bus_ is declared after keyring_ and is therefore destroyed
// first, while the service it names still exists.
class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keyring_.Start()) << keyring_.error();
    bus_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS",
                                       keyring_.address().c_str());
  }

  // Looks up without prompting unless told otherwise, so a locked keyring is reported and the test
  // does not wait for a dialog. The item found is dropped; tests that need it call
  // LookUpSmtpSecret themselves.
  KeyringResult LookUp(const std::string& host, const std::string& user,
                       Secret* secret, bool may_prompt = false) {
    KeyringOptions options;
    options.may_prompt = may_prompt;
    options.timeout_seconds = 10;
    KeyringItem item;
    return LookUpSmtpSecret(host, user, options, secret, &item);
  }

  TestKeyring keyring_;
  std::unique_ptr<ScopedEnv> bus_;
};

// The stored items share a host or a user with one another, so a look-up that matched on only one
// of the two could return the wrong secret. For pairs that were not stored, the secret must stay
// empty.
TEST_F(KeyringTest, FindsWhatSecretToolStoredByItsAttributes) {
  ASSERT_TRUE(keyring_.Store("smtp.example.jp", "taro", "s3cret"));
  ASSERT_TRUE(keyring_.Store("smtp.example.jp", "jiro", "パスワード 16 byte"));
  ASSERT_TRUE(keyring_.Store("mail.example.com", "taro", "0123456789abcdef"));
  const struct {
    const char* host;
    const char* user;
    KeyringStatus status;
    std::string secret;
  } cases[] = {
      {"smtp.example.jp", "taro", KeyringStatus::kDone, "s3cret"},
      {"smtp.example.jp", "jiro", KeyringStatus::kDone, "パスワード 16 byte"},
      {"mail.example.com", "taro", KeyringStatus::kDone, "0123456789abcdef"},
      {"smtp.example.jp", "hanako", KeyringStatus::kNotFound, ""},
      {"other.example.jp", "taro", KeyringStatus::kNotFound, ""},
  };
  for (const auto& c : cases) {
    Secret secret;
    KeyringResult r = LookUp(c.host, c.user, &secret);
    EXPECT_EQ(r.status, c.status)
        << c.host << " " << c.user << ": " << r.detail;
    EXPECT_EQ(std::string(secret.data(), secret.size()), c.secret)
        << c.host << " " << c.user;
  }
}

// kLocked has to be told apart from kNotFound, for reading and for storing alike. The store leaves
// may_prompt at its default and counts on that meaning no prompt.
TEST_F(KeyringTest, ALockedKeyringStaysLockedWhenNoPromptMayShow) {
  ASSERT_TRUE(keyring_.Store("smtp.example.jp", "taro", "s3cret"));
  ASSERT_TRUE(keyring_.Lock());
  Secret secret;
  KeyringResult r = LookUp("smtp.example.jp", "taro", &secret);
  EXPECT_EQ(r.status, KeyringStatus::kLocked) << r.detail;
  EXPECT_TRUE(secret.empty());
  KeyringOptions options;
  options.timeout_seconds = 10;
  Secret new_secret;
  new_secret.Assign("n3w", 3);
  EXPECT_EQ(StoreSmtpSecret("smtp.example.jp", "taro", new_secret, {}, options)
                .status,
            KeyringStatus::kLocked);
}

TEST_F(KeyringTest, StoresWhereSecretToolLooks) {
  KeyringOptions options;
  options.timeout_seconds = 10;
  Secret first, second;
  first.Assign("first-pw", 8);
  // Lengths are in bytes, not characters: three kanji and kana of 3 bytes each, a space and "pw"
  // make 12.
  second.Assign("第二の pw", 12);
  // The empty item means that no look-up came before, so the store has only host and user to go
  // by.
  KeyringResult r =
      StoreSmtpSecret("smtp.example.jp", "taro", first, {}, options);
  ASSERT_EQ(r.status, KeyringStatus::kDone) << r.detail;
  EXPECT_EQ(keyring_.Lookup("smtp.example.jp", "taro"), "first-pw");
  // A second store replaces the first, as secret-tool's does.
  r = StoreSmtpSecret("smtp.example.jp", "taro", second, {}, options);
  ASSERT_EQ(r.status, KeyringStatus::kDone) << r.detail;
  EXPECT_EQ(keyring_.Lookup("smtp.example.jp", "taro"), "第二の pw");
  EXPECT_EQ(keyring_.Count("smtp.example.jp", "taro"), 1);
  // An item a look-up found gets the new secret itself.
  Secret found;
  KeyringItem item;
  ASSERT_EQ(LookUpSmtpSecret("smtp.example.jp", "taro", options, &found, &item)
                .status,
            KeyringStatus::kDone);
  EXPECT_FALSE(item.path.empty());
  // Here the store is given the item from the look-up. The count below must still be 1, which
  // shows that it was changed in place and no second one was added.
  r = StoreSmtpSecret("smtp.example.jp", "taro", first, item, options);
  ASSERT_EQ(r.status, KeyringStatus::kDone) << r.detail;
  EXPECT_EQ(keyring_.Lookup("smtp.example.jp", "taro"), "first-pw");
  EXPECT_EQ(keyring_.Count("smtp.example.jp", "taro"), 1);
}

// Uses no fixture, so no service is started. Both variables are overridden in every row, because
// either one could otherwise lead to the session bus of whoever runs the tests.
TEST(KeyringNoServiceTest, NoBusIsNoService) {
  const struct {
    const char* label;
    const char* address;
    const char* runtime;
  } cases[] = {
      {"nothing named", nullptr, nullptr},
      {"runtime folder without a bus", nullptr, "/nonexistent"},
      {"a bus that is not there", "unix:path=/nonexistent/bus", nullptr},
  };
  for (const auto& c : cases) {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", c.address);
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    Secret secret;
    KeyringItem item;
    KeyringResult r =
        LookUpSmtpSecret("smtp.example.jp", "taro", {}, &secret, &item);
    EXPECT_EQ(r.status, KeyringStatus::kNoService) << c.label;
    EXPECT_FALSE(r.detail.empty()) << c.label;
  }
}

}  // namespace
}  // namespace tavrin
