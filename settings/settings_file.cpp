#include "settings/settings_file.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>

#include "common/glossary.h"
#include "common/ini_file.h"
#include "common/user_dirs.h"

namespace tavrin {
namespace {

constexpr char kSection[] = "Setup";
constexpr char kSignatureKey[] = "signature";
constexpr char kSignFlagKey[] = "signflag";
constexpr char kSendTypeKey[] = "sendtype";
// The stored marker for "no signature file"; only this exact spelling.
constexpr char kNoSignature[] = "nosig";

// Any value outside int16's range keeps its sign, so a flag that was on
// stays on (65536 must not wrap to 0).
int16_t ToFlag(int value) {
  if (value > std::numeric_limits<int16_t>::max()) {
    return std::numeric_limits<int16_t>::max();
  }
  if (value < std::numeric_limits<int16_t>::min()) {
    return std::numeric_limits<int16_t>::min();
  }
  return static_cast<int16_t>(value);
}

std::string SignatureOf(const ProfileFile& profile) {
  // The whole stored value is the path: cutting a long one would name a
  // different file, or split a multi-byte character.
  std::string signature =
      profile.GetString(kSection, kSignatureKey, kNoSignature);
  if (signature == kNoSignature) signature.clear();
  return signature;
}

// Why, in the user's words, for the error numbers a save meets.
std::string Reason(const ProfileWriteStatus& status) {
  using Failure = ProfileWriteStatus::Failure;
  switch (status.error_number) {
    case EROFS:
      return "読み取り専用のファイルシステムです。";
    case EACCES:
    case EPERM:
      return status.failure == Failure::kReadOnly
                 ? "ファイルが読み取り専用に設定されています。"
                 : "書き込む権限がありません。";
    case ENOSPC:
    case EDQUOT:
      return "ディスクに空きがありません。";
    case ENOTDIR:
      return glossary::kFolder + std::string("の途中にファイルがあります。");
    case EISDIR:
      return std::string("同じ名前の") + glossary::kFolder + "があります。";
    case EWOULDBLOCK:
      return "ほかの保存が終わりません。";
    case ENOMEM:
      return "メモリが足りません。";
    case EINVAL:
      if (status.failure == Failure::kBadValue) {
        return "改行などを含む値は保存できません。";
      }
      break;
    default:
      break;
  }
  std::string text = "エラー " + std::to_string(status.error_number);
  if (status.error_number != 0) {
    text += ": ";
    text += std::strerror(status.error_number);
  }
  return text;
}

}  // namespace

std::string SettingsFilePath() { return ConfigHome() + "/tavrin/sendmail.ini"; }

StoredSettings LoadSettings(const std::string& path) {
  ProfileFile profile = ProfileFile::Load(path);
  StoredSettings settings;
  settings.signature = SignatureOf(profile);
  settings.signflag = ToFlag(profile.GetInt(kSection, kSignFlagKey, 0));
  settings.sendtype = ToFlag(profile.GetInt(kSection, kSendTypeKey, 0));
  return settings;
}

ProfileWriteStatus SaveSettings(const std::string& signature, int16_t signflag,
                                int16_t sendtype, const std::string& path,
                                std::chrono::milliseconds lock_wait) {
  ProfileUpdate update(path, lock_wait);
  if (!update.status().ok()) return update.status();
  // Written in the file's usual order; a value that already loads as wanted is
  // left alone, so bytes the user never changed (a Shift_JIS path, a flag
  // stored as -1) stay byte for byte.
  const ProfileFile& now = update.file();
  ProfileWriteStatus status;
  if (!now.HasKey(kSection, kSignatureKey) || SignatureOf(now) != signature) {
    status = update.Set(kSection, kSignatureKey, signature);
  }
  struct {
    const char* key;
    int16_t value;
  } flags[] = {{kSignFlagKey, signflag}, {kSendTypeKey, sendtype}};
  for (const auto& flag : flags) {
    if (!status.ok()) break;
    const bool stored_on = ToFlag(now.GetInt(kSection, flag.key, 0)) != 0;
    if (!now.HasKey(kSection, flag.key) || stored_on != (flag.value != 0)) {
      status = update.Set(kSection, flag.key, std::to_string(flag.value));
    }
  }
  if (!status.ok()) return status;  // nothing is written then
  return update.Commit();
}

bool LockWasBusy(const ProfileWriteStatus& status) {
  return status.failure == ProfileWriteStatus::Failure::kLock &&
         status.error_number == EWOULDBLOCK;
}

std::string SaveFailureText(const std::string& path,
                            const ProfileWriteStatus& status) {
  return "設定を保存できませんでした: " + path + "\n" + Reason(status);
}

}  // namespace tavrin
