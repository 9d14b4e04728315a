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
        "allow_plaintext", "timeout", "data_timeout", "max_recipients",
        "window"}},
      {"Queue", {"enabled", "lifetime"}},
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

bool Seen(const std::vector<std::string>& seen, std::string_view name) {
  for (const std::string& earlier : seen) {
    if (EqualsIgnoreAsciiCase(earlier, name)) return true;
  }
  return false;
}

// Walks the lines of a profile, keeping the section each key belongs to.
// Each Check returns a description of what is wrong with the line (without
// its number), or nothing.
class EntryChecker {
 public:
  std::optional<std::string> Check(const ProfileFile::Entry& entry) {
    switch (entry.kind) {
      case ProfileFile::Entry::Kind::kSection:
        return CheckSection(entry.name);
      case ProfileFile::Entry::Kind::kKey:
        return CheckKey(entry.name);
      case ProfileFile::Entry::Kind::kOther:
        break;
    }
    return "「" + Printable(entry.text, 100) +
           "」は「キー=値」の行でも「[節]」の見出しでもありません。";
  }

 private:
  std::optional<std::string> CheckSection(const std::string& name) {
    section_ = FindSection(name);
    if (!section_) {
      return "節 [" + Printable(name, 100) + "] はありません。使える節は " +
             SectionList() + " です。";
    }
    if (Seen(sections_, name)) {
      return "節 [" + Printable(name, 100) +
             "] が 2 度目です。1 つにまとめてください。";
    }
    sections_.push_back(name);
    keys_.clear();
    return std::nullopt;
  }

  std::optional<std::string> CheckKey(const std::string& name) {
    if (!section_) {
      return "キー " + Printable(name, 100) +
             " が節の見出しより前にあります。その前に [Mail] "
             "などの見出しの行を書いてください。";
    }
    const std::string in = "[" + std::string(section_->name) + "]";
    if (!KnowsKey(*section_, name)) {
      return in + " のキー " + Printable(name, 100) + " はありません。" + in +
             " に書けるキーは " + JoinNames(section_->keys, "", "") + " です。";
    }
    if (Seen(keys_, name)) {
      return in + " のキー " + Printable(name, 100) +
             " が 2 度目です。1 つにしてください。";
    }
    keys_.push_back(name);
    return std::nullopt;
  }

  const KnownSection* section_ = nullptr;
  std::vector<std::string> sections_, keys_;
};

// The first line of the profile that the program cannot take as written, as
// a Japanese description naming the line and the name on it; nothing when
// every line is a known section, a known key in its section, a blank line or
// a comment. A second section or key of the same name is refused too: the
// reader takes only the first, so the second would be ignored unseen.
std::optional<std::string> CheckEntries(const ProfileFile& file) {
  EntryChecker checker;
  for (const ProfileFile::Entry& entry : file.Entries()) {
    if (std::optional<std::string> wrong = checker.Check(entry)) {
      return std::to_string(entry.line) + " 行目: " + *wrong;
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

// The profile at path, checked and ready to read; an empty one when there
// is no file. Nothing, with *problem set to what follows the file's name in
// a message, when the file exists but cannot be used.
std::optional<ProfileFile> OpenProfile(const std::string& path,
                                       std::string* problem) {
  const FileContent content =
      ReadWholeFile(path, kMailProfileLimit, FileSource::kRegularFile);
  if (content.status == ReadStatus::kMissing) {
    return ProfileFile::FromText(std::string());
  }
  std::optional<std::string> text = ProfileText(content, problem);
  if (!text) return std::nullopt;
  ProfileFile file = ProfileFile::FromText(std::move(*text));
  if (std::optional<std::string> wrong = CheckEntries(file)) {
    *problem = "の " + *wrong;
    return std::nullopt;
  }
  return file;
}

// "5d", "12h", "90m", "3600s"; a bare number counts days. Anything else,
// and anything below one second, gives the default.
long Lifetime(const std::string& written, long default_value) {
  const std::string text = Keyword(written, "");
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    ++digits;
  }
  if (digits == 0 || digits > 9) return default_value;
  long value = std::stol(text.substr(0, digits));
  std::string unit = text.substr(digits);
  long scale = 0;
  if (unit.empty() || unit == "d") scale = 24 * 3600;
  if (unit == "h") scale = 3600;
  if (unit == "m") scale = 60;
  if (unit == "s") scale = 1;
  if (scale == 0 || value < 1) return default_value;
  return value * scale;
}

// The profile is edited by hand, so "Sendmail" or "SMTP" must work too.
std::optional<TransportKind> TransportKindOf(const std::string& name) {
  if (EqualsIgnoreAsciiCase(name, "outbox")) return TransportKind::kOutbox;
  if (EqualsIgnoreAsciiCase(name, "sendmail")) return TransportKind::kSendmail;
  if (EqualsIgnoreAsciiCase(name, "smtp")) return TransportKind::kSmtp;
  return std::nullopt;
}

}  // namespace

std::string MailProfilePath() {
  return ConfigHome() + "/tavrin/mailprofile.ini";
}

std::string DefaultOutboxFolder() { return DataHome() + "/tavrin/outbox"; }

std::string OutboxFolder(const MailProfile& profile) {
  return profile.outbox_folder.empty() ? DefaultOutboxFolder()
                                       : profile.outbox_folder;
}

MailProfile LoadMailProfile(const std::string& path, std::string* error) {
  MailProfile p;
  if (error) error->clear();
  std::string problem;
  const std::optional<ProfileFile> usable = OpenProfile(path, &problem);
  if (!usable) {
    if (error) *error = "メールプロファイル " + path + " " + problem;
    return p;
  }
  const ProfileFile& file = *usable;
  p.transport_name =
      Keyword(file.GetString("Mail", "transport", "outbox"), "outbox");
  if (std::optional<TransportKind> kind = TransportKindOf(p.transport_name)) {
    p.transport = *kind;
  } else if (error) {
    *error = "mailprofile.ini の [Mail] transport=" + p.transport_name +
             " は使えません。outbox、sendmail、smtp のどれかを書いてくだ"
             "さい。";
  }
  p.from = file.GetString("Mail", "from", "");
  p.addressbook = ExpandHome(file.GetString("Mail", "addressbook", ""));
  p.charset = Keyword(file.GetString("Mail", "charset", p.charset), p.charset);

  p.outbox_folder = ExpandHome(file.GetString("Outbox", "folder", ""));
  if (p.outbox_folder.empty()) p.outbox_folder = DefaultOutboxFolder();

  p.sendmail.program =
      ExpandHome(file.GetString("Sendmail", "program", p.sendmail.program));
  p.sendmail.timeout =
      Positive(file.GetInt("Sendmail", "timeout", p.sendmail.timeout), 60);

  p.smtp.url = file.GetString("SMTP", "url", "");
  p.smtp.user = file.GetString("SMTP", "user", "");
  p.smtp.password_command =
      ExpandHome(file.GetString("SMTP", "password_command", ""));
  p.smtp.oauth2_token_command =
      ExpandHome(file.GetString("SMTP", "oauth2_token_command", ""));
  p.smtp.ca_file = ExpandHome(file.GetString("SMTP", "ca_file", ""));
  p.smtp.allow_plaintext = file.GetInt("SMTP", "allow_plaintext", 0) != 0;
  p.smtp.timeout = Positive(file.GetInt("SMTP", "timeout", p.smtp.timeout), 60);
  p.smtp.data_timeout =
      Positive(file.GetInt("SMTP", "data_timeout", p.smtp.data_timeout), 600);
  p.smtp.max_recipients = Positive(
      file.GetInt("SMTP", "max_recipients", p.smtp.max_recipients), 10000);
  p.smtp.window = Positive(file.GetInt("SMTP", "window", p.smtp.window), 100);

  p.queue.enabled = file.GetInt("Queue", "enabled", 1) != 0;
  p.queue.lifetime =
      Lifetime(file.GetString("Queue", "lifetime", ""), p.queue.lifetime);
  return p;
}

}  // namespace tavrin
