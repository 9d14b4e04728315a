/*
 * Runs the server script through PortProcess and shares a fresh temporary folder with it, where
 * the script leaves messages and status. Reading back needs only that folder, so it still works
 * after Stop.
 */
#include "tests/support/test_smtp_server.h"

#include <cstdlib>
#include <filesystem>
#include <map>

#include "tests/support/files.h"
#include "tests/support/json.h"

namespace tavrin::testing {

const std::string& TestCertificates() {
  // Initialised on the first call only; a failure is kept as well, and later calls return the same
  // empty string without trying again.
  static const std::string dir = [] {
    std::string d = MakeTempFolder("certs");
    std::string cmd = "sh '" + std::string(TAVRIN_SOURCE_DIR) +
                      "/tests/tools/make_test_ca.sh' '" + d + "'";
    return std::system(cmd.c_str()) == 0 ? d : std::string();
  }();
  return dir;
}

bool TestSmtpServer::Start(const std::vector<std::string>& options) {
  folder_ = MakeTempFolder("smtp");
  std::vector<std::string> args = {
      TAVRIN_PYTHON,
      std::string(TAVRIN_SOURCE_DIR) + "/tests/tools/smtp_server.py",
      "--dir",
      folder_ + "/messages",
      "--status",
      folder_ + "/status"};
  args.insert(args.end(), options.begin(), options.end());
  if (!process_.Start(args)) {
    error_ = process_.error();
    return false;
  }
  port_ = process_.port();
  return true;
}

void TestSmtpServer::Stop() { process_.Stop(); }

std::vector<ReceivedMessage> TestSmtpServer::Messages() const {
  std::vector<ReceivedMessage> out;
  // Numbering starts at 1 and the first missing .eml ends the list: with 1.eml and 2.eml there, n
  // = 3 stops it.
  for (int n = 1;; ++n) {
    std::string base = folder_ + "/messages/" + std::to_string(n);
    if (!std::filesystem::exists(base + ".eml")) break;
    std::map<std::string, std::vector<std::string>> envelope;
    ParseJson(ReadWholeFile(base + ".json"), envelope);
    ReceivedMessage m;
    // Indexing adds an empty list for a missing key, so mail_from just stays empty.
    const std::vector<std::string>& from = envelope["mail_from"];
    if (!from.empty()) m.mail_from = from[0];
    m.rcpt_tos = envelope["rcpt_tos"];
    m.content = ReadWholeFile(base + ".eml");
    out.push_back(std::move(m));
  }
  return out;
}

std::string TestSmtpServer::Status() const {
  return ReadWholeFile(folder_ + "/status");
}

}  // namespace tavrin::testing
