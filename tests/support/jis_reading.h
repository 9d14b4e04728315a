// How glibc's ISO-2022-JP decoder (and so GMime, Python's iconv-based
// readers and s-nail) reads back text written on Windows: the composer
// sends the CP932 forms of six characters as their JIS X 0208 characters.
#ifndef TAVRIN_TESTS_SUPPORT_JIS_READING_H_
#define TAVRIN_TESTS_SUPPORT_JIS_READING_H_

#include <string>
#include <string_view>

namespace tavrin::testing {

// utf8 with U+FF5E, U+FF0D, U+2225, U+FFE0, U+FFE1 and U+FFE2 replaced by
// U+301C, U+2212, U+2016, U+00A2, U+00A3 and U+00AC.
inline std::string JisReading(std::string_view utf8) {
  static constexpr std::string_view kForms[][2] = {
      {"\xEF\xBD\x9E", "\xE3\x80\x9C"},  // ～ as 〜
      {"\xEF\xBC\x8D", "\xE2\x88\x92"},  // － as −
      {"\xE2\x88\xA5", "\xE2\x80\x96"},  // ∥ as ‖
      {"\xEF\xBF\xA0", "\xC2\xA2"},      // ￠ as ¢
      {"\xEF\xBF\xA1", "\xC2\xA3"},      // ￡ as £
      {"\xEF\xBF\xA2", "\xC2\xAC"},      // ￢ as ¬
  };
  std::string out;
  for (std::size_t i = 0; i < utf8.size();) {
    bool replaced = false;
    for (const auto& form : kForms) {
      if (utf8.substr(i, form[0].size()) == form[0]) {
        out += form[1];
        i += form[0].size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += utf8[i++];
  }
  return out;
}

}  // namespace tavrin::testing

#endif  // TAVRIN_TESTS_SUPPORT_JIS_READING_H_
