/*
 * Turns stored path bytes into displayable text by trying one character set after another, taking
 * the first that decodes without error. Each later try is reached only after UTF-8 has failed.
 */
#include "window/stored_path_qt.h"

#include <iconv.h>
#include <langinfo.h>

#include <QStringDecoder>
#include <cstring>
#include <optional>

namespace tavrin {
namespace {

std::optional<std::string> Convert(const std::string& bytes, const char* from) {
  iconv_t cd = iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // Room for four UTF-8 bytes per input byte and four spare: 2 bytes get 12.
  std::string out(bytes.size() * 4 + 4, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char* put = out.data();
  std::size_t out_left = out.size();
  const std::size_t result = iconv(cd, &in, &in_left, &put, &out_left);
  iconv_close(cd);
  // An invalid or cut-off sequence rejects the whole conversion, so half-decoded text is not
  // returned and the next set gets its turn.
  if (result == static_cast<std::size_t>(-1) || in_left != 0) {
    return std::nullopt;
  }
  out.resize(out.size() - out_left);
  return out;
}

}  // namespace

QString StoredPathText(const std::string& bytes) {
  QStringDecoder utf8(QStringDecoder::Utf8);
  const QString text = utf8(QByteArrayView(bytes.data(), bytes.size()));
  if (!utf8.hasError()) return text;
  const char* codeset = nl_langinfo(CODESET);
  // UTF-8 has already failed, and plain ASCII (glibc's name for it here) cannot hold the bytes
  // that made it fail.
  if (codeset != nullptr && std::strcmp(codeset, "UTF-8") != 0 &&
      std::strcmp(codeset, "ANSI_X3.4-1968") != 0) {
    if (auto decoded = Convert(bytes, codeset)) {
      return QString::fromStdString(*decoded);
    }
  }
  if (auto decoded = Convert(bytes, "CP932")) {
    return QString::fromStdString(*decoded);
  }
  return text;  // with U+FFFD where bytes made no sense
}

}  // namespace tavrin
