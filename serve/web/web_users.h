// Web users by role (--http-users FILE), one line each:
//
//   NAME:HASH:ROLE[:RELAYS]
//
// NAME is 1-64 letters, digits, -, _ and .; HASH is a password hash
// crypt(3) takes ($y$ yescrypt as `mkpasswd -m yescrypt` makes it, $2b$
// bcrypt, $6$ SHA-512: `openssl passwd -6`; never a plain password), or, for
// an API token sent as "Authorization: Bearer TOKEN", {SHA256} and the
// token's SHA-256 in hex (`printf %s TOKEN | sha256sum`): a token is long
// and random, so a fast hash keeps it as safe as a slow one keeps a
// password. ROLE is viewer (looks: every change is 403), operator
// (switches) or admin (everything); an operator's RELAYS are the only
// relays it may switch, such as 1-4,7 on every board, or bench:1-4,7 on the
// board bench only (nothing on the others). A request that touches another
// is 403 with the reason, and nothing of it is carried out. Blank lines and
// lines that start with # are skipped.
#pragma once

#include "command.h"

#include <bitset>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace serve::web {

enum class Role { Viewer, Operator, Admin };
const char* RoleWord(Role role);  // "viewer", "operator", "admin"

// What a request may do, and who sent it. The default is an admin without a
// name: no login, or the one password of --http-password-file.
struct Access {
  std::string name;  // "" without a login of its own
  bool token = false;
  Role role = Role::Admin;
  std::optional<std::bitset<relay::kRelayCount>> relays;  // an operator's only relays; nothing: all
  std::string board;  // the only board those relays are on; "": every board

  // "user alice", "token backup"; "" without a name.
  std::string Who() const;
  // Why `command` to the board named `boardName` is not this one's to give:
  // "" when it is.
  std::string Forbidden(const std::string& boardName, const Command& command) const;
  // The relays of `boardName` this one may switch; nothing: all of them.
  std::optional<std::bitset<relay::kRelayCount>> RelaysOn(const std::string& boardName) const;
};

struct WebUser {
  Access access;
  std::string hash;
};

// The file's users, or nothing with `error`: "FILE:LINE: what". A board
// named in RELAYS must be one of `boards`.
std::optional<std::vector<WebUser>> ParseWebUsers(std::string_view text, const std::string& path,
                                                  const std::vector<std::string>& boards, std::string& error);

// The login a request's Authorization header makes: "Basic" with a user and
// its password, or "Bearer" with a token. Safe to use from every connection's
// thread.
class WebUsers {
 public:
  explicit WebUsers(std::vector<WebUser> users) : users_(std::move(users)) {}
  // The user a Basic header names, for the limit on failed logins; "" for
  // none (a token, or no header).
  static std::string NameIn(std::string_view authorization);
  // Its access, or nothing for a wrong or missing login.
  std::optional<Access> Check(std::string_view authorization);

 private:
  std::vector<WebUser> users_;
  // A password hash takes tens of milliseconds by design: once a user's
  // password is verified, its SHA-256 is kept, so the page's requests that
  // follow cost no more than a token's.
  std::mutex mutex_;
  std::map<std::string, std::string> verified_;
};

}  // namespace serve::web
