/*
 * Holds the help text in two languages and decides from locale names which one the user gets. main
 * passes the values of three environment variables to IsJapaneseMessageLocale and hands its answer
 * to UsageText. The chosen text goes to standard output for --help, and to standard error after a
 * command line that UsageError rejects. Nothing here reads the environment or keeps state, so the
 * answer depends on the arguments alone.
 */
#include "startup/usage.h"

#include <string_view>

namespace tavrin {
namespace {

// Both texts say the same: an option or a status added to one belongs in
// the other. The option columns line up in a terminal, where each Japanese
// character takes two columns.
constexpr char kEnglish[] =
    "Usage: tavrin MAILFILE [/s[=SIGNFILE]] [/e | /a]\n"
    "       tavrin --flush [--due]\n"
    "       tavrin --queue\n"
    "       tavrin --retry ID|all\n"
    "       tavrin --drop ID\n"
    "       tavrin --check\n"
    "       tavrin             (settings window)\n"
    "\n"
    "Sends MAILFILE (\"TO:\" and \"SUB:\" header lines, then the body) "
    "through\n"
    "the mail system that ~/.config/tavrin/mailprofile.ini describes.\n"
    "\n"
    "  /s=SIGNFILE  append SIGNFILE as the signature\n"
    "  /s           no signature for this run\n"
    "  /e           one message to each recipient\n"
    "  /a           one message to all recipients\n"
    "Options may also start with \"-\" (-e, -s=sig.txt).\n"
    "\n"
    "  --flush      deliver every message waiting in the outbox queue now\n"
    "               (with --due: only those whose retry time has come)\n"
    "  --queue      list the waiting messages and those that failed\n"
    "  --retry ID   put the failed message ID (all: every one) back into the\n"
    "               queue, its attempts reset, due at once\n"
    "  --drop ID    remove the message ID from the queue or from failed\n"
    "  --check      sign on with the mail profile as a send would and report\n"
    "               each step (server, TLS certificate, extensions,\n"
    "               authentication; sendmail program; outbox and its\n"
    "               delivery schedule); sends no mail\n"
    "\n"
    "Exit status: 0 sent, 66 mail file cannot be opened, 65 field error,\n"
    "69 sign-on failed, 75 temporary send failure, 67 a recipient did not\n"
    "get the message, 74 signature file or sign-off failed (settings window:\n"
    "the settings could not be saved), 78 no display or no window library\n"
    "for the settings window, 64 --flush, --queue, --retry, --drop, --help\n"
    "or --version used wrongly.\n"
    "--flush and --queue: 0 nothing (left) waiting, 75 some still waiting,\n"
    "67 some refused for good or failed, 69 the transport cannot be used,\n"
    "74 the queue cannot be read or written.\n"
    "--retry and --drop: 0 done, 66 no such message (--retry: not failed),\n"
    "74 the queue cannot be read or the message cannot be moved.\n"
    "--check: 0 everything works, 69 the sign-on failed, 74 the sign-off\n"
    "failed.\n"
    "\n"
    "See tavrin(1) and mailprofile.ini(5).\n";

// The compiler joins neighbouring literals, so only \n ends a printed line; a break between two
// literals in the source does not show. The descriptions start after 19 columns: "  /s=署名ファイル  "
// takes 2 + 3 + 12 + 2, its six Japanese characters counting double, and "  --queue" takes 9 and
// is filled with 10 spaces. Continuation lines begin with 19 spaces. Count columns, not characters
// or bytes, when adding an option.
constexpr char kJapanese[] =
    "使い方: tavrin メールファイル [/s[=署名ファイル]] [/e | /a]\n"
    "        tavrin --flush [--due]\n"
    "        tavrin --queue\n"
    "        tavrin --retry ID|all\n"
    "        tavrin --drop ID\n"
    "        tavrin --check\n"
    "        tavrin             (設定画面)\n"
    "\n"
    "メールファイル (\"TO:\" と \"SUB:\" の見出し行、続いて本文) を、\n"
    "~/.config/tavrin/mailprofile.ini に書かれたメールシステムで送信します。\n"
    "\n"
    "  /s=署名ファイル  署名ファイルを署名として付けます\n"
    "  /s               今回は署名を付けません\n"
    "  /e               宛先ごとに 1 通ずつ送信します\n"
    "  /a               すべての宛先に 1 通で送信します\n"
    "オプションは \"-\" で始めることもできます (-e、-s=sig.txt)。\n"
    "\n"
    "  --flush          送信箱のキューで待っているメールを今すぐ配送します\n"
    "                   (--due を付けると、再送の時刻が来たものだけ)\n"
    "  --queue          "
    "待っているメールと、送信をあきらめたメールを一覧します\n"
    "  --retry ID       "
    "送信できなかったメール ID (all ならすべて) をキューに戻し、\n"
    "                   試行回数を 0 にして、すぐに送信できるようにします\n"
    "  --drop ID        "
    "メール ID をキューか failed から削除します\n"
    "  --check          "
    "送信と同じようにログオンし、各段階を報告します (サーバー、\n"
    "                   TLS の証明書、拡張機能、認証、送信プログラム、\n"
    "                   送信箱と配送の予定)。メールは送信しません\n"
    "\n"
    "終了コード: 0 送信した、66 メールファイルを開けない、65 "
    "フィールドエラー、\n"
    "69 ログオンに失敗した、75 一時的に送信できなかった、67 "
    "メールが届かなかった\n"
    "宛先がある、74 署名ファイルかログオフの失敗 (設定画面では、設定を保存\n"
    "できなかった)、78 設定画面を表示できない (ディスプレイがないか、\n"
    "tavrin-window パッケージが入っていない)、64 --flush、--queue、--retry、\n"
    "--drop、--help、--version の使い方が正しくない。\n"
    "--flush と --queue: 0 待っているメールはない (もう残っていない)、75 まだ\n"
    "待っているメールがある、67 送信を拒否されたか、あきらめたメールがある、\n"
    "69 送信方法を使えない、74 キューを読めないか書き込めない。\n"
    "--retry と --drop: 0 実行した、66 その ID のメールがない (--retry では\n"
    "送信できなかったメールではない)、74 キューを読めないかメールを移せない。\n"
    "--check: 0 すべて使える、69 ログオンに失敗した、74 "
    "ログオフに失敗した。\n"
    "\n"
    "詳しくは tavrin(1) と mailprofile.ini(5) をご覧ください。\n";

// The locale's name, or nothing for a variable that is unset or empty.
std::string_view Named(const char* value) {
  // A string_view must not be built from a null pointer, which getenv returns for an unset
  // variable. Mapping null to an empty view lets the caller test both cases with empty().
  return value ? std::string_view(value) : std::string_view();
}

}  // namespace

// The first non-empty value decides alone, even when it is not Japanese: LC_ALL "C" with LANG
// "ja_JP.UTF-8" gives false, while an empty LC_ALL, a null LC_MESSAGES and LANG "ja" give true.
// The views point into the caller's strings, which need to last only for the call.
bool IsJapaneseMessageLocale(const char* lc_all, const char* lc_messages,
                             const char* lang) {
  std::string_view name = Named(lc_all);
  if (name.empty()) name = Named(lc_messages);
  if (name.empty()) name = Named(lang);
  // Past this test the name has at least two characters, so once a length of exactly 2 is ruled
  // out below, name[2] exists. "ja_JP.UTF-8" passes on its "_", while a longer language code such
  // as "jav" fails on its third letter. The comparison is case-sensitive, so "JA_JP" is not taken
  // as Japanese.
  if (!name.starts_with("ja")) return false;
  // The language is the part before the territory, codeset or modifier.
  return name.size() == 2 || name[2] == '_' || name[2] == '.' || name[2] == '@';
}

// The caller gets a pointer to a constant and must not free it. main prints it with fputs, which
// adds no newline, so each text has to carry its own last one.
const char* UsageText(bool japanese) { return japanese ? kJapanese : kEnglish; }

}  // namespace tavrin
