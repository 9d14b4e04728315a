#include "submit/mail_profile.h"

#include <optional>
#include <string_view>
#include <vector>

#include "common/ini_file.h"
#include "common/printable.h"
#include "common/read_file.h"
#include "common/text.h"
#include "common/user_dirs.h"

namespace tavrin {
namespace {

// transport= and charset= are single words, so a comment written after them
// on the same line (" ; outbox | sendmail | smtp") is dropped rather than
// taken for part of the word. An empty value means the default.
std::string Keyword(std::string value, const std::string& default_value) {
  std::size_t comment = value.find(';');
  if (comment != std::string::npos) value.erase(comment);
  std::size_t end = value.find_last_not_of(" \t");
  value.erase(end == std::string::npos ? 0 : end + 1);
  return value.empty() ? default_value : value;
}

// A timeout or a limit below 1 would mean "wait forever" or "never send";
// such a value falls back to the default.
int Positive(int value, int default_value) {
  return value >= 1 ? value : default_value;
}

// Every section and key the profile knows. A name not listed here is a
// typo or a key of another program, and reading past it would quietly
// deliver through the default outbox instead of what the user meant.
struct KnownSection {
  std::string_view name;
  std::vector<std::string_view> keys;
};

const std::vector<KnownSection>& KnownSections() {
  static const std::vector<KnownSection> sections = {
      {"Mail", {"transport", "from", "addressbook", "charset"}},
      {"Outbox", {"folder"}},
      {"Sendmail", {"program", "timeout"}},
      {"SMTP",
       {"url", "user", "password_command", "oauth2_token_command", "ca_file",
        "allow_plaintext", "timeout", "max_recipients"}},
  };
  return sections;
}

const KnownSection* FindSection(std::string_view name) {
  for (const KnownSection& section : KnownSections()) {
    if (EqualsIgnoreAsciiCase(section.name, name)) return &section;
  }
  return nullptr;
}

bool KnowsKey(const KnownSection& section, std::string_view key) {
  for (std::string_view known : section.keys) {
    if (EqualsIgnoreAsciiCase(known, key)) return true;
  }
  return false;
}

std::string JoinNames(const std::vector<std::string_view>& names,
                      std::string_view before, std::string_view after) {
  std::string list;
  for (std::string_view name : names) {
    if (!list.empty()) list += "、";
    list += std::string(before) + std::string(name) + std::string(after);
  }
  return list;
}

std::string SectionList() {
  std::vector<std::string_view> names;
  for (const KnownSection& section : KnownSections()) {
    names.push_back(section.name);
  }
  return JoinNames(names, "[", "]");
}

// The first line of the profile that the program cannot take as written, as
// a Japanese description naming the line and the name on it; nothing when
// every line is a known section, a known key in its section, a blank line or
// a comment. A second section or key of the same name is refused too: the
// reader takes only the first, so the second would be ignored unseen.
std::optional<std::string> CheckEntries(const ProfileFile& file) {
  const KnownSection* section = nullptr;
  std::vector<std::string> seen_sections, seen_keys;
  for (const ProfileFile::Entry& entry : file.Entries()) {
    const std::string at = std::to_string(entry.line) + " 行目: ";
    const std::string name = Printable(entry.name, 100);
    switch (entry.kind) {
      case ProfileFile::Entry::Kind::kSection:
        section = FindSection(entry.name);
        if (!section) {
          return at + "節 [" + name + "] はありません。使える節は " +
                 SectionList() + " です。";
        }
        for (const std::string& seen : seen_sections) {
          if (EqualsIgnoreAsciiCase(seen, entry.name)) {
            return at + "節 [" + name +
                   "] が 2 度目です。1 つにまとめてください。";
          }
        }
        seen_sections.push_back(entry.name);
        seen_keys.clear();
        break;
      case ProfileFile::Entry::Kind::kKey:
        if (!section) {
          return at + "キー " + name +
                 " が節の見出しより前にあります。その前に [Mail] "
                 "などの見出しの行を書いてください。";
        }
        if (!KnowsKey(*section, entry.name)) {
          return at + "[" + std::string(section->name) + "] のキー " + name +
                 " はありません。[" + std::string(section->name) +
                 "] に書けるキーは " + JoinNames(section->keys, "", "") +
                 " です。";
        }
        for (const std::string& seen : seen_keys) {
          if (EqualsIgnoreAsciiCase(seen, entry.name)) {
            return at + "[" + std::string(section->name) + "] のキー " + name +
                   " が 2 度目です。1 つにしてください。";
          }
        }
        seen_keys.push_back(entry.name);
        break;
      case ProfileFile::Entry::Kind::kOther:
        return at + "「" + Printable(entry.text, 100) +
               "」は「キー=値」の行でも「[節]」の見出しでもありません。";
    }
  }
  return std::nullopt;
}

// The profile's text, or a description of why it cannot be used. A UTF-8
// byte order mark is skipped; UTF-16 (NUL bytes) cannot be read as UTF-8
// text at all.
std::optional<std::string> ProfileText(const FileContent& content,
                                       std::string* problem) {
  if (!content.ok()) {
    *problem = "を読めません: " + ReadProblem(content) + "。";
    return std::nullopt;
  }
  std::string_view text = content.text;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF") ||
      text.find('\0') != std::string_view::npos) {
    *problem =
        "は UTF-16 で保存されているため読めません。UTF-8 で保存し直して"
        "ください。";
    return std::nullopt;
  }
  return std::string(text);
}

}  // namespace

std::string MailProfilePath() {
  return ConfigHome() + "/tavrin/mailprofile.ini";
}

std::string DefaultOutboxFolder() { return DataHome() + "/tavrin/outbox"; }

MailProfile LoadMailProfile(const std::string& path, std::string* error) {
  MailProfile p;
  if (error) error->clear();
  const FileContent content =
      ReadWholeFile(path, kMailProfileLimit, FileSource::kRegularFile);
  if (content.status == ReadStatus::kMissing) return p;
  std::string problem;
  std::optional<std::string> text = ProfileText(content, &problem);
  std::optional<ProfileFile> checked;
  if (text) {
    checked = ProfileFile::FromText(std::move(*text));
    if (std::optional<std::string> wrong = CheckEntries(*checked)) {
      problem = "の " + *wrong;
    }
  }
  if (!problem.empty()) {
    if (error) *error = "メールプロファイル " + path + " " + problem;
    return p;
  }
  const ProfileFile& file = *checked;
  p.transport =
      Keyword(file.GetString("Mail", "transport", p.transport), p.transport);
  p.from = file.GetString("Mail", "from", "");
  p.addressbook = ExpandHome(file.GetString("Mail", "addressbook", ""));
  p.charset = Keyword(file.GetString("Mail", "charset", p.charset), p.charset);

  p.outbox_folder = ExpandHome(file.GetString("Outbox", "folder", ""));

  p.sendmail_program =
      ExpandHome(file.GetString("Sendmail", "program", p.sendmail_program));
  p.sendmail_timeout =
      Positive(file.GetInt("Sendmail", "timeout", p.sendmail_timeout), 60);

  p.smtp_url = file.GetString("SMTP", "url", "");
  p.smtp_user = file.GetString("SMTP", "user", "");
  p.smtp_password_command =
      ExpandHome(file.GetString("SMTP", "password_command", ""));
  p.smtp_oauth2_token_command =
      ExpandHome(file.GetString("SMTP", "oauth2_token_command", ""));
  p.smtp_ca_file = ExpandHome(file.GetString("SMTP", "ca_file", ""));
  p.smtp_allow_plaintext = file.GetInt("SMTP", "allow_plaintext", 0) != 0;
  p.smtp_timeout = Positive(file.GetInt("SMTP", "timeout", p.smtp_timeout), 60);
  p.smtp_max_recipients = Positive(
      file.GetInt("SMTP", "max_recipients", p.smtp_max_recipients), 100);
  return p;
}

}  // namespace tavrin
