/*
 * Reads users and tokens from text and decides who a request is and which relays it may switch.
 * ParseWebUsers turns the text into WebUser entries; Check matches an Authorization value against
 * such entries and hands back the Access of the one that fits, which RelaysOn and Forbidden then
 * consult for a board. Passwords are verified by crypt(3), tokens by their SHA-256. The state
 * shared between requests is verified_, guarded by mutex_: it holds the digest of a password
 * crypt(3) has accepted, so that the slow hash need not run for every request.
 */
#include "web_users.h"

#include "board_rules.h"
#include "relay_arguments.h"

#include <crypt.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <algorithm>
#include <cctype>

namespace serve::web {
namespace {

constexpr std::string_view kTokenHash = "{SHA256}";

// Lower-case hex, high half of each byte first (0x3c gives "3c"), 64 characters in all.
// ParseWebUsers demands the same form of a token's hash, so the two compare as plain text.
std::string Sha256Hex(std::string_view text) {
  unsigned char digest[32] = {};
  gnutls_hash_fast(GNUTLS_DIG_SHA256, text.data(), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char byte : digest) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 15];
  }
  return hex;
}

// Compares without stopping at the first difference.
bool SameText(std::string_view a, std::string_view b) {
  // A difference in length is noted at once and stays, since later steps only OR bits in; the loop
  // still runs over all of `a`, with zeros standing in for what `b` lacks.
  unsigned char differ = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) differ = static_cast<unsigned char>(differ | (a[i] ^ (i < b.size() ? b[i] : 0)));
  return differ == 0;
}

// crypt(3)'s verdict: whether `password` makes `hash`.
bool PasswordMakes(const std::string& password, const std::string& hash) {
  // On the heap because crypt_data is large for a thread's stack; make_unique also zeroes it,
  // which crypt_r needs before its first use.
  auto data = std::make_unique<crypt_data>();
  const char* made = ::crypt_r(password.c_str(), hash.c_str(), data.get());
  // The hash carries its own method and salt, so the right password reproduces it whole. Failure
  // shows as null or as a text starting with '*', depending on the library.
  return made != nullptr && made[0] != '*' && SameText(made, hash);
}

bool ValidUserName(std::string_view name) {
  return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.';
  });
}

// "Basic xyz" or "bearer xyz": the part after the scheme, when it is `scheme`.
std::optional<std::string> Credentials(std::string_view authorization, std::string_view scheme) {
  // A NUL anywhere is no login: crypt(3) and a C string would stop there.
  // (libmicrohttpd ends a header's value at a NUL; a password's comes from
  // its base64, checked in BasicLogin.)
  if (authorization.size() <= scheme.size() + 1 || authorization.size() > 1024 ||
      authorization.find('\0') != std::string_view::npos) {
    // The size test also refuses an empty credential: "bearer " is 7 characters, and at least 8
    // are needed. It keeps the indexing below in range too.
    return std::nullopt;
  }
  // Only the header's side is lowered, so `scheme` must be passed in lower case.
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != scheme[i]) return std::nullopt;
  }
  if (authorization[scheme.size()] != ' ') return std::nullopt;
  return std::string(authorization.substr(scheme.size() + 1));
}

// The user and password of a Basic header.
std::optional<std::pair<std::string, std::string>> BasicLogin(std::string_view authorization) {
  std::optional<std::string> encoded = Credentials(authorization, "basic");
  if (!encoded) return std::nullopt;
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(encoded->data()), static_cast<unsigned>(encoded->size())};
  gnutls_datum_t out{nullptr, 0};
  if (gnutls_base64_decode2(&in, &out) != GNUTLS_E_SUCCESS) return std::nullopt;
  const std::string given(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  // The first colon divides them, so a password may contain colons: "ann:a:b" is user ann with
  // password a:b.
  const std::size_t colon = given.find(':');
  if (colon == std::string::npos || given.find('\0') != std::string::npos) return std::nullopt;
  return std::pair{given.substr(0, colon), given.substr(colon + 1)};
}

}  // namespace

const char* RoleWord(Role role) {
  return role == Role::Viewer ? "viewer" : role == Role::Operator ? "operator" : "admin";
}

std::string Access::Who() const {
  if (name.empty()) return {};
  return (token ? "token " : "user ") + name;
}

// No value means no limit, while an empty set means no relay at all. An operator without a relay
// list therefore gets no value, and one bound to another board gets the empty set.
std::optional<std::bitset<relay::kRelayCount>> Access::RelaysOn(const std::string& boardName) const {
  if (role == Role::Viewer || (role == Role::Operator && !board.empty() && boardName != board)) {
    return std::bitset<relay::kRelayCount>();
  }
  return role == Role::Admin ? std::nullopt : relays;
}

// Empty when the command is allowed, otherwise the sentence explaining the refusal. Its rules must
// stay in step with RelaysOn.
std::string Access::Forbidden(const std::string& boardName, const Command& command) const {
  if (role == Role::Viewer) return Who() + " is a viewer: it may look, not switch";
  if (role == Role::Operator && !board.empty() && boardName != board) {
    return Who() + " may switch relays on " + board + " only, not on " + boardName;
  }
  if (role == Role::Admin || !relays) return {};
  std::vector<int> touched;
  // Such a command counts as touching every relay, so a single relay missing from the operator's
  // list refuses it.
  if (command.all || command.exact) {
    for (int relay = 1; relay <= relay::kRelayCount; ++relay) touched.push_back(relay);
  } else if (command.action == Command::Action::Several) {
    for (const auto& [relay, action] : command.several) touched.push_back(relay);
  } else {
    touched.push_back(command.relay);
  }
  std::vector<int> allowed, refused;
  for (int relay = 1; relay <= relay::kRelayCount; ++relay) {
    if ((*relays)[static_cast<std::size_t>(relay - 1)]) allowed.push_back(relay);
  }
  std::sort(touched.begin(), touched.end());
  for (const int relay : touched) {
    // Relay numbers start at 1 and bits at 0. The index is not range-checked, so a command's
    // relays must already lie within 1 to kRelayCount. With 1 and 2 allowed, a command for 2 and 3
    // leaves 3 refused.
    if (!(*relays)[static_cast<std::size_t>(relay - 1)]) refused.push_back(relay);
  }
  if (refused.empty()) return {};
  return Who() + " may switch " + (allowed.size() == 1 ? "relay " : "relays ") + relay::NumbersText(allowed) + " only, not " +
         (refused.size() == 1 ? "relay " : "relays ") + relay::NumbersText(refused);
}

// All or nothing: the first bad line gives no list and sets `error` to path, line number and
// reason. Empty text gives an empty list.
std::optional<std::vector<WebUser>> ParseWebUsers(std::string_view text, const std::string& path,
                                                  const std::vector<std::string>& boards, std::string& error) {
  std::vector<WebUser> users;
  std::size_t lineNumber = 0;
  for (std::size_t start = 0; start < text.size();) {
    // The last line may lack its newline: the end is then the text's size, and start, one past it,
    // ends the loop.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string line(text.substr(start, end - start));
    start = end + 1;
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto fail = [&](const std::string& what) {
      error = path + ":" + std::to_string(lineNumber) + ": " + what;
      return std::nullopt;
    };
    // Skipped only after being counted, so the line numbers in errors match the file.
    if (line.find_first_not_of(" \t") == std::string::npos || line[line.find_first_not_of(" \t")] == '#') continue;
    std::vector<std::string> fields;
    for (std::size_t at = 0;;) {
      const std::size_t colon = line.find(':', at);
      // Without a further colon the count is huge and substr stops at the line's end. A trailing
      // colon yields an empty last field.
      fields.push_back(line.substr(at, colon - at));
      if (colon == std::string::npos) break;
      at = colon + 1;
    }
    if (fields.size() < 3 || fields.size() > 5) return fail("NAME:HASH:ROLE or NAME:HASH:operator:[BOARD:]RELAYS");
    WebUser user;
    user.access.name = fields[0];
    user.hash = fields[1];
    if (!ValidUserName(user.access.name)) return fail("a name is 1 to 64 letters, digits, -, _ and .");
    // Names are unique across users and tokens alike; verified_ is keyed by name and relies on it.
    const bool taken = std::any_of(users.begin(), users.end(), [&](const WebUser& u) { return u.access.name == user.access.name; });
    if (taken) return fail(user.access.name + " is named twice");
    if (user.hash.starts_with(kTokenHash)) {
      const std::string hex = user.hash.substr(kTokenHash.size());
      const bool sha256 = hex.size() == 64 && hex.find_first_not_of("0123456789abcdef") == std::string::npos;
      if (!sha256) return fail("a token's hash is {SHA256} and 64 hex digits in lower case (printf %s TOKEN | sha256sum)");
      user.access.token = true;
      // Stored without its prefix, ready to compare with Sha256Hex's result.
      user.hash = hex;
    } else {
      // A plain password, or a hash libcrypt does not know, never logs in.
      auto data = std::make_unique<crypt_data>();
      // A trial run with an empty password shows whether libcrypt knows the method; the result is
      // not compared with the hash.
      const char* made = user.hash.starts_with("$") ? ::crypt_r("", user.hash.c_str(), data.get()) : nullptr;
      if (made == nullptr || made[0] == '*') {
        return fail("not a password hash (make one with mkpasswd -m yescrypt, or openssl passwd -6)");
      }
    }
    if (fields[2] == "viewer") {
      user.access.role = Role::Viewer;
    } else if (fields[2] == "operator") {
      user.access.role = Role::Operator;
    } else if (fields[2] == "admin") {
      user.access.role = Role::Admin;
    } else {
      return fail("a role is viewer, operator or admin");
    }
    // Three fields leave `relays` unset, which for an operator means every relay on every board.
    // Four add a relay list for any board, and five bind that list to one board.
    if (fields.size() >= 4) {
      if (user.access.role != Role::Operator) return fail("only an operator's relays are listed");
      if (fields.size() == 5) {
        user.access.board = fields[3];
        if (std::find(boards.begin(), boards.end(), fields[3]) == boards.end()) {
          std::string served;
          for (const std::string& board : boards) served += (served.empty() ? "" : ", ") + board;
          return fail("no board " + fields[3] + " here (it serves " + served + ")");
        }
      }
      const std::string& listed = fields.back();
      std::vector<std::string> words;
      for (std::size_t at = 0;;) {
        const std::size_t comma = listed.find(',', at);
        words.push_back(listed.substr(at, comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
      std::string why;
      const std::optional<relay::RelaySelection> selection = relay::ParseRelays(words, why);
      if (!selection || selection->all) return fail("relays such as 1-4,7: " + (selection ? "all is the same as none listed" : why));
      // The set must exist before bits are put in it. For "1-4,7" the words are "1-4" and "7", and
      // bits 0 to 3 and 6 end up set.
      user.access.relays.emplace();
      for (const int relay : selection->relays) user.access.relays->set(static_cast<std::size_t>(relay - 1));
    }
    users.push_back(std::move(user));
  }
  return users;
}

// The name as claimed, with the password unchecked, so it proves nothing about the sender. Empty
// for a bearer token or an unreadable header.
std::string WebUsers::NameIn(std::string_view authorization) {
  const auto login = BasicLogin(authorization);
  return login ? login->first : std::string();
}

// A bearer header is settled by tokens alone and a Basic one by password users alone, so a token's
// name cannot be used to log in with a password. A token is found by its digest, as the header
// carries no name.
std::optional<Access> WebUsers::Check(std::string_view authorization) {
  if (const std::optional<std::string> token = Credentials(authorization, "bearer")) {
    const std::string hash = Sha256Hex(*token);
    for (const WebUser& user : users_) {
      if (user.access.token && SameText(hash, user.hash)) return user.access;
    }
    return std::nullopt;
  }
  const auto login = BasicLogin(authorization);
  if (!login) return std::nullopt;
  const auto user = std::find_if(users_.begin(), users_.end(),
                                 [&](const WebUser& u) { return !u.access.token && u.access.name == login->first; });
  if (user == users_.end()) {
    // As long as a known user's check, so that the time taken does not tell
    // which names exist: crypt(3) against a user's hash, its answer unused.
    const auto some = std::find_if(users_.begin(), users_.end(), [](const WebUser& u) { return !u.access.token; });
    if (some != users_.end()) static_cast<void>(PasswordMakes(login->second, some->hash));
    return std::nullopt;
  }
  const std::string given = Sha256Hex(login->second);
  {
    // Held for the lookup only, so that one slow crypt(3) run does not hold up other logins. Two
    // first logins of one user may both run it, and both then store a digest.
    const std::lock_guard lock(mutex_);
    const auto known = verified_.find(user->access.name);
    // A mismatch is not yet a refusal; crypt(3) still decides below.
    if (known != verified_.end() && SameText(known->second, given)) return user->access;
  }
  if (!PasswordMakes(login->second, user->hash)) return std::nullopt;
  const std::lock_guard lock(mutex_);
  // Reached only once crypt(3) has accepted the password, so a wrong one is never remembered. The
  // digest is kept instead of the password, one per user name.
  verified_[user->access.name] = given;
  return user->access;
}

}  // namespace serve::web
