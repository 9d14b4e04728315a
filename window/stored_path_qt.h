// The text a signature path stored in sendmail.ini is shown as. Qt only;
// not for core code.
#ifndef TAVRIN_WINDOW_STORED_PATH_QT_H_
#define TAVRIN_WINDOW_STORED_PATH_QT_H_

#include <QString>
#include <string>

namespace tavrin {

// UTF-8 as it is, other bytes decoded from the locale's character set or
// else CP932 (Shift_JIS), the way mail and signature files are read; bytes
// that make no sense in any of them show as U+FFFD.
QString StoredPathText(const std::string& bytes);

}  // namespace tavrin

#endif  // TAVRIN_WINDOW_STORED_PATH_QT_H_
