#include "startup/command_line.h"

#include <string_view>
#include <utility>

#include "common/text.h"

namespace tavrin {

int16_t SplitFields(const std::string& text, int16_t max_fields,
                    std::string* fields) {
  if (text.empty()) return -1;
  if (max_fields < 1) return 0;
  // Positions below are 0-based; the algorithm's "start" is begin + 1.
  int16_t slot = 0;
  std::size_t begin = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '/') {
      ++count;
    } else if (slot >= max_fields - 1) {
      // The last field swallows the rest of the text, "/" included.
      fields[slot] = Trim(std::string_view(text).substr(begin));
      return static_cast<int16_t>(slot + 1);
    } else {
      fields[slot] = Trim(std::string_view(text).substr(begin, i - begin));
      begin = i;
      count = 0;
      ++slot;
    }
  }
  // A last field holding nothing but its "/" is no field.
  if (count == 0) return slot;
  fields[slot] = Trim(std::string_view(text).substr(begin));
  return static_cast<int16_t>(slot + 1);
}

bool ApplyOption(const std::string& field, SendRequest& request) {
  if (StartsWithKeyword(field, "/S")) {
    if (field.size() >= 3 && field[2] == '=') {
      request.SignFile = std::string(MidFrom(field, 4));
      request.SignFlag = 1;
    } else {
      // A bare "/s" turns the signature off for this run.
      request.SignFile.clear();
      request.SignFlag = 0;
    }
    return true;
  }
  if (StartsWithKeyword(field, "/E")) {
    request.SendEach = 1;
    return true;
  }
  if (StartsWithKeyword(field, "/A")) {
    request.SendEach = 0;
    return true;
  }
  return false;
}

int16_t ParseCommandLine(const std::string& text, SendRequest& request) {
  std::string fields[4];
  int16_t n = SplitFields(text, 3, fields);
  if (n < 1 || fields[0].empty()) return -1;
  request.MailFile = fields[0];
  for (int16_t i = 1; i < n; ++i) {
    if (!ApplyOption(fields[i], request)) return -1;
  }
  return n;
}

namespace {

// The shell's word as an option field of the text grammar: trimmed like a
// split field, with a leading "-" read as the "/" that options start with.
std::string OptionField(std::string_view word) {
  std::string field = Trim(word);
  if (!field.empty() && field[0] == '-') field[0] = '/';
  return field;
}

}  // namespace

int16_t ParseArguments(const std::vector<std::string>& given,
                       SendRequest& request) {
  // A last field holding nothing but its "/" is no field in the text
  // grammar, so "a.txt /" is a send of a.txt. Only a word that is a field of
  // its own counts: the fourth and later words join the third.
  std::vector<std::string> words = given;
  if ((words.size() == 2 || words.size() == 3) && Trim(words.back()) == "/") {
    words.pop_back();
  }
  if (words.empty()) return -1;
  std::string mail_file = Trim(words[0]);
  // A file whose name starts with "-" is reached as "./-name", so a leading
  // "-" always means an option and no mail file was named.
  if (mail_file.empty() || mail_file[0] == '-') return -1;
  request.MailFile = std::move(mail_file);
  if (words.size() == 1) return 1;

  if (!ApplyOption(OptionField(words[1]), request)) return -1;
  if (words.size() == 2) return 2;

  // At most three fields, as in the text grammar: the rest of the words make
  // up the last one.
  std::string last = words[2];
  for (std::size_t i = 3; i < words.size(); ++i) {
    last += ' ';
    last += words[i];
  }
  if (!ApplyOption(OptionField(last), request)) return -1;
  return 3;
}

std::optional<std::string> UsageError(const std::vector<std::string>& words) {
  if (words.empty()) return std::nullopt;
  const std::string& first = words[0];
  const bool ours = first == "--flush" || first == "--due" ||
                    first == "--queue" || first == "--help" ||
                    first == "--version" || first == "-h" ||
                    first == "--retry" || first == "--drop";
  if (!ours) return std::nullopt;
  // --retry and --drop take one queue id (--retry also "all").
  if (first == "--retry" || first == "--drop") {
    if (words.size() == 2) return std::nullopt;
    if (words.size() == 1) {
      return first == "--retry"
                 ? "--retry のあとにメールの ID か all を書きます (ID は "
                   "tavrin --queue で表示できます)。"
                 : "--drop のあとにメールの ID を書きます (ID は tavrin "
                   "--queue で表示できます)。";
    }
    return "「" + words[2] + "」は使えません。" + first +
           " のあとに書けるのはメールの ID ひとつだけです。";
  }
  if (words.size() == 1 && (first == "--help" || first == "--version" ||
                            first == "--flush" || first == "--queue")) {
    return std::nullopt;
  }
  if (first == "--flush" && words.size() == 2 && words[1] == "--due") {
    return std::nullopt;
  }
  if (first == "-h") {
    return "-h は使えません (使い方は tavrin --help で表示できます)。";
  }
  if (first == "--due") return "--due は --flush のあとに書きます。";
  std::string extra;
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (!(first == "--flush" && i == 1 && words[i] == "--due")) {
      extra = words[i];
      break;
    }
  }
  const std::string allowed =
      first == "--flush" ? "--flush のあとに書けるのは --due だけです。"
                         : first + " のあとには何も書けません。";
  return "「" + extra + "」は使えません。" + allowed;
}

std::string NotUnderstood(const std::vector<std::string>& words) {
  if (words.empty()) return std::string();
  const std::string help = "使い方は tavrin --help で表示できます。";
  const std::string first = Trim(words[0]);
  if (first.empty()) return "メールファイルの名前が空です。" + help;
  if (first[0] == '-') {
    return "「" + first +
           "」はメールファイルの名前ではなく、オプションとして読みました"
           " (メールファイルを先に書きます。「-」で始まる名前のファイルは ./" +
           first + " と書きます)。" + help;
  }
  // The same steps as ParseArguments: the option that it refused.
  SendRequest request;
  std::vector<std::string> rest(words.begin() + 1, words.end());
  if (rest.size() >= 2) {
    for (std::size_t i = 2; i < rest.size(); ++i) rest[1] += " " + rest[i];
    rest.resize(2);
  }
  for (const std::string& word : rest) {
    if (Trim(word) == "/" && &word == &rest.back()) continue;
    if (!ApplyOption(OptionField(word), request)) {
      return "「" + Trim(word) +
             "」は使えるオプションではありません (/s=署名ファイル、/s、/e、"
             "/a)。" +
             help;
    }
  }
  return "コマンドラインを読めませんでした。" + help;
}

}  // namespace tavrin
