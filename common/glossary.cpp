// The profile's place in a sentence and the hints beside system errors.
#include "common/glossary.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace tavrin::glossary {

namespace {

constexpr char kFullStop[] = "。";

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() &&
         text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// What the user can check for the errors people meet most; nothing for the
// rest, whose English text is all there is to say.
const char* Hint(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return "ファイルとフォルダーの権限を確かめてください";
    case ENOSPC:
    case EDQUOT:
      return "ディスクの空きを確かめてください";
    case EROFS:
      return "読み取り専用のファイルシステムです";
    case ECONNREFUSED:
      return "サーバーが動いているか、url= のポート番号を確かめてください";
    case ENETUNREACH:
    case EHOSTUNREACH:
      return "ネットワークの接続と url= のホスト名を確かめてください";
    default:
      return nullptr;
  }
}

}  // namespace

std::string WithProfile(const std::string& sentence, const std::string& path) {
  std::string text = sentence;
  if (!text.empty() && !EndsWith(text, kFullStop)) text += kFullStop;
  return text + kMailProfile + ": " + path;
}

std::string SystemErrorText(int error) {
  std::string text = std::strerror(error);
  if (const char* hint = Hint(error)) text += std::string("、") + hint;
  return text;
}

}  // namespace tavrin::glossary
