// Each history record as one line of the systemd journal with fields of its
// own, so that `journalctl RELAYPANEL_BOARD=bench` finds a board's changes.
// Sent only while stderr is the journal ($JOURNAL_STREAM names it): a serve
// run by hand keeps to stderr.
#pragma once

#include "switch_record.h"

#include <string>
#include <vector>

namespace serve {

// "MESSAGE=bench: relay 5 on, by mqtt relaypanel/bench/relay/5/set: done",
// PRIORITY (6, or 4 for what was not done), SYSLOG_IDENTIFIER=relayctl,
// RELAYPANEL_BOARD=, RELAYPANEL_RELAY= once per relay, RELAYPANEL_SOURCE=,
// RELAYPANEL_RESULT=, and RELAYPANEL_DETAIL= and RELAYPANEL_REASON= when
// not empty.
std::vector<std::string> JournalFields(const history::SwitchRecord& record);

// Whether $JOURNAL_STREAM is this process's stderr.
bool StderrIsJournal();

// Sends `fields` to the journal; false when it is not there.
bool SendToJournal(const std::vector<std::string>& fields);

}  // namespace serve
