// Name resolution against a large address book: the book is read and
// indexed once, then many names are resolved against it.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

#include "submit/address/address_book.h"
#include "submit/address/vcard.h"

namespace tavrin {
namespace {

std::string FamilyName(std::size_t i) { return "姓" + std::to_string(i % 400); }
std::string GivenName(std::size_t i) { return "名" + std::to_string(i / 400); }

// cards vCards: unique full names ("姓F 名G"), a unique nickname and two
// addresses each, so that family and given names are shared by many cards.
std::string Book(std::size_t cards) {
  std::string text;
  text.reserve(cards * 160);
  for (std::size_t i = 0; i < cards; ++i) {
    const std::string n = std::to_string(i);
    text += "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" + FamilyName(i) + " " +
            GivenName(i) + "\r\nN:" + FamilyName(i) + ";" + GivenName(i) +
            ";;;\r\nNICKNAME:nick" + n + "\r\nEMAIL;PREF=1:user" + n +
            "@example.jp\r\nEMAIL:home" + n + "@example.net\r\nEND:VCARD\r\n";
  }
  return text;
}

// count names of every kind a mail file holds: full names, nicknames, bare
// addresses (the card's second one), unique and shared beginnings, and
// names the book does not hold.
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
        names.push_back("nick" + std::to_string(i));
        break;
      case 2:
        names.push_back("home" + std::to_string(i) + "@example.net");
        break;
      case 3:
        names.push_back(FamilyName(i));
        break;  // shared
      case 4:
        names.push_back("nick" + std::to_string(i / 10));
        break;
      default:
        names.push_back("知らない人" + std::to_string(k));
        break;
    }
  }
  return names;
}

// Reading the cards alone, without the index.
void BM_ParseVCards(benchmark::State& state) {
  const std::string text = Book(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<Contact> contacts = ParseVCards(text);
    benchmark::DoNotOptimize(contacts.data());
  }
  state.SetLabel(std::to_string(state.range(0)) + " cards");
}
BENCHMARK(BM_ParseVCards)->Arg(100000)->Unit(benchmark::kMillisecond);

// Reading and indexing the cards.
void BM_LoadBook(benchmark::State& state) {
  const std::string text = Book(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    AddressBook book;
    book.LoadText(text);
    benchmark::DoNotOptimize(book.size());
  }
  state.SetLabel(std::to_string(state.range(0)) + " cards");
}
BENCHMARK(BM_LoadBook)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// One iteration resolves range(0) names against range(1) cards.
void BM_ResolveNames(benchmark::State& state) {
  const std::size_t count = static_cast<std::size_t>(state.range(0));
  const std::size_t cards = static_cast<std::size_t>(state.range(1));
  AddressBook book;
  book.LoadText(Book(cards));
  const std::vector<std::string> names = Names(count, cards);
  std::size_t resolved = 0;
  for (auto _ : state) {
    for (const std::string& name : names) {
      resolved += book.Resolve(name).status == ResolveStatus::kResolved;
    }
  }
  benchmark::DoNotOptimize(resolved);
  state.SetItemsProcessed(state.iterations() * static_cast<long>(count));
  state.SetLabel(std::to_string(count) + " names x " + std::to_string(cards) +
                 " cards");
}
BENCHMARK(BM_ResolveNames)
    ->Args({1000, 1000})
    ->Args({100000, 100000})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavrin

BENCHMARK_MAIN();
