// A large address book the way the program meets it: a vCard file written
// once, then read and indexed by AddressBook::Load in a fresh process and
// many names resolved against it, with the time of each step and the
// process's memory (bench/address_book_bench.sh runs it).
//
//   address_book_load write FILE CARDS   writes a book of CARDS cards
//   address_book_load load FILE CARDS NAMES
//
// It uses nothing but Load and Resolve, so that the same file builds
// against an older tree and measures that build in the same run.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "submit/address/address_book.h"

namespace tavrin {
namespace {

std::string FamilyName(std::size_t i) { return "姓" + std::to_string(i % 400); }
std::string GivenName(std::size_t i) { return "名" + std::to_string(i); }
bool HasN(std::size_t i) { return i % 16 == 0; }
bool HasNickname(std::size_t i) { return i % 16 == 1; }
bool HasSecondAddress(std::size_t i) { return i % 16 == 2; }

// Small cards, as a phone or a web mailer exports them: a full name
// ("姓F 名G": 400 family names, each shared by many cards, and a given name
// of its own) and an address each; every sixteenth card also has N, every
// sixteenth a nickname, every sixteenth a second address. A million of
// them (62 MB) fit the 64 MiB limit.
std::string Card(std::size_t i) {
  const std::string n = std::to_string(i);
  std::string card = "BEGIN:VCARD\nFN:" + FamilyName(i) + " " + GivenName(i);
  if (HasN(i)) card += "\nN:" + FamilyName(i) + ";" + GivenName(i) + ";;;";
  if (HasNickname(i)) card += "\nNICKNAME:nick" + n;
  card += "\nEMAIL:u" + n + "@ex.jp";
  if (HasSecondAddress(i)) card += "\nEMAIL:home" + n + "@ex.net";
  return card + "\nEND:VCARD\n";
}

// count names of every kind a mail file holds: full names, nicknames, bare
// addresses, unique and shared beginnings, and names the book lacks.
std::vector<std::string> Names(std::size_t count, std::size_t cards) {
  std::vector<std::string> names;
  names.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    std::size_t i = (k * 7919) % cards;
    switch (k % 6) {
      case 0:
        names.push_back(FamilyName(i) + " " + GivenName(i));
        break;
      case 1:
        while (!HasNickname(i)) i = (i + 1) % cards;
        names.push_back("NICK" + std::to_string(i));
        break;
      case 2:
        names.push_back("u" + std::to_string(i) + "@ex.jp");
        break;
      case 3:
        names.push_back(FamilyName(i));  // shared: ambiguous
        break;
      case 4:
        // A name part: its card's alone, or also the beginning of longer
        // given names (名12 of 名120).
        names.push_back(GivenName(i));
        break;
      default:
        names.push_back("知らない人" + std::to_string(k));
        break;
    }
  }
  return names;
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long StatusKib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since)
      .count();
}

int Write(const std::string& path, std::size_t cards) {
  std::ofstream out(path, std::ios::binary);
  for (std::size_t i = 0; i < cards; ++i) out << Card(i);
  out.close();
  return out ? 0 : 1;
}

int Load(const std::string& path, std::size_t cards, std::size_t count) {
  const long base_kib = StatusKib("VmRSS");
  auto start = std::chrono::steady_clock::now();
  AddressBook book;
  std::string error;
  if (!book.Load(path, &error)) {
    std::cerr << error << "\n";
    return 1;
  }
  const double load_s = Seconds(start);
  const long load_peak_kib = StatusKib("VmHWM");
  const long book_kib = StatusKib("VmRSS") - base_kib;
  const std::vector<std::string> names = Names(count, cards);
  start = std::chrono::steady_clock::now();
  std::size_t resolved = 0;
  for (const std::string& name : names) {
    resolved += book.Resolve(name).status == ResolveStatus::kResolved;
  }
  const double resolve_s = Seconds(start);
  std::printf(
      "load_s=%.4f resolve_s=%.4f resolved=%zu base_kib=%ld "
      "load_peak_kib=%ld book_kib=%ld peak_kib=%ld\n",
      load_s, resolve_s, resolved, base_kib, load_peak_kib, book_kib,
      StatusKib("VmHWM"));
  return 0;
}

}  // namespace
}  // namespace tavrin

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "write" && argc == 4) {
    return tavrin::Write(argv[2], std::strtoul(argv[3], nullptr, 10));
  }
  if (mode == "load" && argc == 5) {
    return tavrin::Load(argv[2], std::strtoul(argv[3], nullptr, 10),
                        std::strtoul(argv[4], nullptr, 10));
  }
  std::cerr << "usage: address_book_load write FILE CARDS\n"
               "       address_book_load load FILE CARDS NAMES\n";
  return 2;
}
