// An iconv conversion descriptor that closes itself.
#ifndef TAVRIN_COMMON_ICONV_HANDLE_H_
#define TAVRIN_COMMON_ICONV_HANDLE_H_

#include <iconv.h>

namespace tavrin {

// Opens a conversion from the character set `from` to `to`; ok() tells
// whether iconv knows both.
class IconvHandle {
 public:
  IconvHandle(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~IconvHandle() {
    if (ok()) iconv_close(cd_);
  }
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;

  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

}  // namespace tavrin

#endif  // TAVRIN_COMMON_ICONV_HANDLE_H_
