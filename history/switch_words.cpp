/*
 * Translates sources and results to their words and back, with one constant table for each enum.
 * Both directions search the same table from the top, so a word written for a value reads back as
 * that value.
 */
#include "switch_record.h"

#include <utility>

namespace history {
namespace {

constexpr std::pair<Source, const char*> kSources[] = {
    {Source::Mqtt, "mqtt"},         {Source::Web, "web"},          {Source::Socket, "socket"},
    {Source::Schedule, "schedule"}, {Source::Failsafe, "failsafe"}, {Source::PulseEnd, "pulse-end"},
    {Source::MaxOn, "max_on"},      {Source::Restore, "restore"},  {Source::Interlock, "interlock"},
};

constexpr std::pair<Result, const char*> kResults[] = {
    {Result::Done, "done"},       {Result::Refused, "refused"},          {Result::Forbidden, "forbidden"},
    {Result::Invalid, "invalid"}, {Result::NotVerified, "not-verified"},
};

// The row count is deduced from the array, so a new row needs no change here.
template <typename Enum, std::size_t N>
const char* WordOf(const std::pair<Enum, const char*> (&table)[N], Enum value) {
  for (const auto& [item, word] : table) {
    if (item == value) return word;
  }
  return table[0].second;  // every value has its row
}

template <typename Enum, std::size_t N>
std::optional<Enum> Named(const std::pair<Enum, const char*> (&table)[N], std::string_view word) {
  // The text is compared exactly, case included: "done" gives Result::Done, while "Done" or an
  // empty word matches no row and gives nothing.
  for (const auto& [item, itsWord] : table) {
    if (word == itsWord) return item;
  }
  return std::nullopt;
}

}  // namespace

const char* SourceWord(Source source) { return WordOf(kSources, source); }
const char* ResultWord(Result result) { return WordOf(kResults, result); }
std::optional<Source> SourceNamed(std::string_view word) { return Named(kSources, word); }
std::optional<Result> ResultNamed(std::string_view word) { return Named(kResults, word); }

}  // namespace history
