// Reading the small JSON objects the test tools print (parse_mail.py,
// smtp_server.py).
#ifndef TAVRIN_TESTS_SUPPORT_JSON_H_
#define TAVRIN_TESTS_SUPPORT_JSON_H_

#include <map>
#include <string>
#include <vector>

namespace tavrin::testing {

// Parses a flat object whose values are strings or arrays of strings (the
// \uXXXX escapes that Python writes decoded to UTF-8) into fields, a string
// value as a one-element list. Returns false on anything else.
bool ParseJson(const std::string& text,
               std::map<std::string, std::vector<std::string>>& fields);

}  // namespace tavrin::testing

#endif  // TAVRIN_TESTS_SUPPORT_JSON_H_
