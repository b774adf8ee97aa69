/*
 * Turns a switch record into NAME=value strings and sends such strings to the journal as one
 * entry. The strings own their text and the send only points into them, so they must stay
 * unchanged until it returns. A separate check tells whether stderr already leads to the journal.
 */
#include "journal_record.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <cstdio>
#include <cstdlib>

namespace serve {

std::vector<std::string> JournalFields(const history::SwitchRecord& record) {
  const bool done = record.result == history::Result::Done;
  std::vector<std::string> fields{
      "MESSAGE=" + record.board + ": " + record.action + ", by " + history::SourceWord(record.source) +
          (record.detail.empty() ? "" : " " + record.detail) + ": " + history::ResultWord(record.result) +
          (record.reason.empty() ? "" : " (" + record.reason + ")"),
      std::string("PRIORITY=") + (done ? "6" : "4"),
      "SYSLOG_IDENTIFIER=relayctl",
      "RELAYPANEL_BOARD=" + record.board,
  };
  // A field may occur more than once in an entry: relays 3 and 5 give two fields, and a search for
  // either number finds the record.
  for (const int relay : record.relays) fields.push_back("RELAYPANEL_RELAY=" + std::to_string(relay));
  fields.push_back(std::string("RELAYPANEL_SOURCE=") + history::SourceWord(record.source));
  fields.push_back(std::string("RELAYPANEL_RESULT=") + history::ResultWord(record.result));
  if (!record.detail.empty()) fields.push_back("RELAYPANEL_DETAIL=" + record.detail);
  if (!record.reason.empty()) fields.push_back("RELAYPANEL_REASON=" + record.reason);
  return fields;
}

bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  unsigned long long device = 0, inode = 0;
  // Both numbers must parse, so an unset or malformed variable counts as no journal.
  if (stream == nullptr || std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat err {};
  // A process with its stderr redirected can still inherit the variable; comparing device and
  // inode tells the two cases apart.
  return ::fstat(2, &err) == 0 && err.st_dev == device && err.st_ino == inode;
}

bool SendToJournal(const std::vector<std::string>& fields) {
  std::vector<iovec> parts;
  parts.reserve(fields.size());
  for (const std::string& field : fields) parts.push_back({const_cast<char*>(field.data()), field.size()});
  return ::sd_journal_sendv(parts.data(), static_cast<int>(parts.size())) >= 0;
}

}  // namespace serve
