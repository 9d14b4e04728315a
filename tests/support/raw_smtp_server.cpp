/*
 * Runs the scripted SMTP peer through PortProcess and learns what it did from the files it leaves
 * in a folder made for each start. The log, the numbered messages and the recipient lists are read
 * afresh at each call, so a test may look while the server is still running.
 */
#include "tests/support/raw_smtp_server.h"

#include <filesystem>

#include "tests/support/files.h"

namespace tavrin::testing {

bool RawSmtpServer::Start(const std::vector<std::string>& options) {
  folder_ = MakeTempFolder("raw-smtp");
  std::vector<std::string> argv = {
      TAVRIN_PYTHON, TAVRIN_SOURCE_DIR "/tests/tools/raw_smtp_server.py",
      "--dir",       folder_ + "/m",
      "--rcpt-dir",  folder_ + "/r",
      "--log",       folder_ + "/log",
      "--lifetime",  "120"};
  // The test's options follow the fixed ones, so the folders read below are already on the command
  // line.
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
    // Numbering starts at 1 and has to be without gaps, as the first missing file ends the list.
    if (!std::filesystem::exists(path)) break;
    out.push_back(ReadWholeFile(path));
  }
  return out;
}

std::vector<std::vector<std::string>> RawSmtpServer::Recipients() const {
  std::vector<std::vector<std::string>> out;
  const std::size_t count = MessageCount();
  for (std::size_t i = 1; i <= count; ++i) {
    std::string text =
        ReadWholeFile(folder_ + "/r/" + std::to_string(i) + ".rcpt");
    std::vector<std::string> list;
    for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
      end = text.find('\n', at);
      // A last line without a line end still counts as a recipient.
      if (end == std::string::npos) end = text.size();
      list.push_back(text.substr(at, end - at));
    }
    out.push_back(std::move(list));
  }
  return out;
}

// Looks only at whether 1.eml, 2.eml and so on exist and opens none, which suits polling.
std::size_t RawSmtpServer::MessageCount() const {
  std::size_t n = 0;
  while (std::filesystem::exists(folder_ + "/m/" + std::to_string(n + 1) +
                                 ".eml")) {
    ++n;
  }
  return n;
}

}  // namespace tavrin::testing
