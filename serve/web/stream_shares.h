// Who holds the event streams (GET /api/events): at most a total, and a
// share of it for each holder, a login of --http-users or an address (an
// IPv6 /64; the local user on the socket), so that one viewer, from many
// addresses, or many pages from one address, cannot lock every other page
// out of live updates. Safe from every connection's thread.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace serve::web {

class StreamShares {
 public:
  StreamShares(int total, int perHolder) : total_(total), perHolder_(perHolder) {}
  // A stream for `holders` ("user bob", "192.0.2.7"): "" when it is taken,
  // else why not.
  std::string Take(const std::vector<std::string>& holders);
  // A stream of `holders` ended.
  void Give(const std::vector<std::string>& holders);

 private:
  const int total_;
  const int perHolder_;
  std::mutex mutex_;
  int open_ = 0;
  std::map<std::string, int> held_;  // only holders with a stream open
};

}  // namespace serve::web
