// An environment variable set or unset for one scope of a test.
#ifndef TAVRIN_TESTS_SUPPORT_SCOPED_ENV_H_
#define TAVRIN_TESTS_SUPPORT_SCOPED_ENV_H_

#include <optional>
#include <string>

namespace tavrin::testing {

// Sets name to value (unsets it when value is null) and puts the old value,
// or its absence, back when the scope ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace tavrin::testing

#endif  // TAVRIN_TESTS_SUPPORT_SCOPED_ENV_H_
