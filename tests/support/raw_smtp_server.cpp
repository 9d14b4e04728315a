#include "tests/support/raw_smtp_server.h"

#include <filesystem>

#include "tests/support/files.h"

namespace tavrin::testing {

bool RawSmtpServer::Start(const std::vector<std::string>& options) {
  folder_ = MakeTempFolder("raw-smtp");
  std::vector<std::string> argv = {
      TAVRIN_PYTHON, TAVRIN_SOURCE_DIR "/tests/tools/raw_smtp_server.py",
      "--dir",       folder_ + "/m",
      "--log",       folder_ + "/log",
      "--lifetime",  "120"};
  argv.insert(argv.end(), options.begin(), options.end());
  return process_.Start(argv);
}

std::string RawSmtpServer::Log() const {
  return ReadWholeFile(folder_ + "/log");
}

std::vector<std::string> RawSmtpServer::Messages() const {
  std::vector<std::string> out;
  for (int i = 1;; ++i) {
    std::string path = folder_ + "/m/" + std::to_string(i) + ".eml";
    if (!std::filesystem::exists(path)) break;
    out.push_back(ReadWholeFile(path));
  }
  return out;
}

}  // namespace tavrin::testing
