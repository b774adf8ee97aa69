/*
 * Serves the HTTP routes and event streams through libmicrohttpd, on a network address or a local
 * socket, with a thread for each connection. OnRequest is called several times for one request:
 * with the head, with pieces of the body, and a last time with none, when Handle answers. An
 * Exchange behind the request's state pointer carries the body between these calls until
 * OnCompleted deletes it. Handle checks host, login, body size and route in that order, then a
 * POST's content type and origin, before a command can reach the hub.
 */
#include "web_server.h"

#include "log.h"
#include "log_text.h"
#include "route_table.h"

#include "history_route.h"
#include "local_socket.h"
#include "web_api.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace serve::web {
namespace {

// Must stay below the 60 s connection timeout set in Start, or a stream whose boards do not change
// would be closed as idle.
constexpr auto kKeepAliveEvery = std::chrono::seconds(15);

std::string ClientAddress(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  // The result serves as a key for limits and log lines, so clients without a known address share
  // "?".
  if (info == nullptr || info->client_addr == nullptr) return "?";
  char text[INET6_ADDRSTRLEN] = {};
  const sockaddr* address = info->client_addr;
  if (address->sa_family == AF_UNIX) return "local";
  if (address->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  }
  return text;
}

// The query's parameters, each once (the last of a name given twice).
std::map<std::string, std::string> QueryOf(MHD_Connection* connection) {
  std::map<std::string, std::string> query;
  // The lambda captures nothing, so that it can serve as a C callback; the map travels through
  // `cls`. A name without a value arrives as null and is stored as "".
  MHD_get_connection_values(
      connection, MHD_GET_ARGUMENT_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) {
        (*static_cast<std::map<std::string, std::string>*>(cls))[key] = value == nullptr ? "" : value;
        // Asks for the next parameter; MHD_NO would end the walk here.
        return MHD_YES;
      },
      &query);
  return query;
}

// Why the request's head is refused whole, with its status, or nothing.
// Its framing must be unambiguous: a proxy before the server may take the
// body's end elsewhere than the server does (request smuggling), so two
// Content-Length headers, one with a Transfer-Encoding, or a header name
// with a space before its colon (which libmicrohttpd keeps as another
// name: "Transfer-Encoding :" would be passed over) are 400. Two Host
// headers could be read differently by a proxy and by the Host check: 400.
// A transfer coding other than chunked cannot be framed: 501 at once, where
// the body would be awaited until the connection is cut.
struct HeadRefusal {
  int status;
  std::string why;
};
std::optional<HeadRefusal> RefusedHead(MHD_Connection* connection) {
  struct Count {
    int lengths = 0;
    int encodings = 0;
    int hosts = 0;
    std::string spaced;  // a header name with a space or tab
    std::optional<std::string> coding;  // a transfer coding other than chunked
  } count;
  // One pass gathers the counts and the checks after it judge them, so the reason given does not
  // depend on the order in which the headers came. A head with several faults is refused for the
  // first one checked, and the 400s come before the 501.
  MHD_get_connection_values(
      connection, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) {
        auto& c = *static_cast<Count*>(cls);
        if (std::strpbrk(key, " \t") != nullptr) c.spaced = key;
        // Header names are the same in any letter case, hence strcasecmp.
        if (strcasecmp(key, "Content-Length") == 0) ++c.lengths;
        if (strcasecmp(key, "Host") == 0) ++c.hosts;
        if (strcasecmp(key, "Transfer-Encoding") == 0) {
          ++c.encodings;
          // The value is compared whole, so "gzip, chunked" is refused as well. `coding` is an
          // optional because an empty value must also count as a coding other than chunked.
          if (value == nullptr || strcasecmp(value, "chunked") != 0) c.coding = value == nullptr ? "" : value;
        }
        return MHD_YES;
      },
      &count);
  if (!count.spaced.empty()) {
    return HeadRefusal{MHD_HTTP_BAD_REQUEST, "a request with a space in a header's name (\"" + Shown(count.spaced) + "\")"};
  }
  if (count.lengths > 1) return HeadRefusal{MHD_HTTP_BAD_REQUEST, "a request with more than one Content-Length"};
  if (count.lengths > 0 && count.encodings > 0) {
    return HeadRefusal{MHD_HTTP_BAD_REQUEST, "a request with both Content-Length and Transfer-Encoding"};
  }
  if (count.hosts > 1) return HeadRefusal{MHD_HTTP_BAD_REQUEST, "a request with more than one Host"};
  if (count.encodings > 1) return HeadRefusal{MHD_HTTP_BAD_REQUEST, "a request with more than one Transfer-Encoding"};
  if (count.coding) {
    return HeadRefusal{MHD_HTTP_NOT_IMPLEMENTED,
                       "a request in a transfer coding other than chunked (\"" + Shown(*count.coding) + "\")"};
  }
  return std::nullopt;
}

// The program at the other end of a local connection.
std::string PeerOf(MHD_Connection* connection) {
  // Handle cuts this text at its first " (" to tell whose share a request takes, so what stands
  // before it must be the same for all programs of one user.
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  return info != nullptr ? PeerText(info->connect_fd) : "an unknown peer";
}

// Whether a Content-Type names JSON: its media type, in any letter case,
// before any parameter ("Application/JSON; charset=utf-8").
bool IsJson(std::string_view contentType) {
  // Without a ';' find gives npos and the whole value is taken. "Application/JSON ; charset=utf-8"
  // leaves "Application/JSON" once the spaces are trimmed.
  std::string_view type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  constexpr std::string_view kJson = "application/json";
  // The sizes are compared first because std::equal reads as many characters of kJson as `type`
  // has. Only the client's letters are lowered, so kJson must stay in lower case.
  return type.size() == kJson.size() && std::equal(type.begin(), type.end(), kJson.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

std::string Header(MHD_Connection* connection, const char* name) {
  // A missing header and an empty one both give "", and callers cannot tell them apart.
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return value != nullptr ? value : "";
}


MHD_Result Queue(MHD_Connection* connection, int status, const std::string& contentType, const std::string& body,
                 int retryAfterSeconds = 0, const std::string& allow = "") {
  // The body is copied because the caller's string may be gone before libmicrohttpd has sent it.
  MHD_Response* response =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (!allow.empty()) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow.c_str());
  if (retryAfterSeconds > 0) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, std::to_string(retryAfterSeconds).c_str());
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType.c_str());
  // The replies tell the state of the relays at this moment, so a stored copy would soon be wrong.
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  if (contentType.starts_with("text/html")) {
    // The page's own script and style only; nothing from other sites.
    MHD_add_response_header(response, "Content-Security-Policy",
                            "default-src 'self'; script-src 'self' 'unsafe-inline'; "
                            "style-src 'self' 'unsafe-inline'; frame-ancestors 'none'");
  }
  // Queueing takes a reference of its own, so the one made here is dropped afterwards whether
  // queueing worked or not.
  const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(status), response);
  MHD_destroy_response(response);
  return queued;
}

// One event stream: the subscription, what is left of the current event,
// and the server's count of streams.
struct Stream {
  // Borrowed from the server, as `shares` is; both must outlive the stream. StreamEvents creates
  // the Stream and EndStream deletes it.
  WebHub* hub;
  std::shared_ptr<WebHub::Subscriber> subscriber;
  // The rest of an event that did not fit into libmicrohttpd's buffer; no new event is fetched
  // until it is empty.
  std::string pending;
  StreamShares* shares;
  // The names the stream was counted under. EndStream must give back the same list that Take was
  // given, or the counts would drift.
  std::vector<std::string> holders;
};

// libmicrohttpd calls this whenever it can send more. It may block for 15 s in Next, which holds
// up no other client because the connection has its own thread.
ssize_t ReadEvents(void* cls, std::uint64_t, char* buffer, std::size_t max) {
  auto& stream = *static_cast<Stream*>(cls);
  if (stream.pending.empty()) {
    const std::optional<BoardView> event =
        stream.hub->Next(*stream.subscriber, std::chrono::duration_cast<std::chrono::milliseconds>(kKeepAliveEvery));
    if (event) {
      // The empty line ends an event in the event-stream format. A line break inside the JSON
      // would cut the data short, so BoardViewJson must keep it on one line.
      stream.pending = "event: state\ndata: " + BoardViewJson(*event) + "\n\n";
    } else if (stream.subscriber->closed) {
      // Looked at only when no event came, so that what was queued before Close still goes out.
      return MHD_CONTENT_READER_END_OF_STREAM;
    } else {
      // A line that starts with a colon is a comment, which event-stream clients ignore; sending
      // it keeps the connection from counting as idle.
      stream.pending = ": keep-alive\n\n";
    }
  }
  // With max at 4096, an event of 6000 bytes goes out in two calls, 4096 bytes and then 1904.
  const std::size_t n = std::min(max, stream.pending.size());
  std::memcpy(buffer, stream.pending.data(), n);
  stream.pending.erase(0, n);
  return static_cast<ssize_t>(n);
}

// Runs when the response's last reference goes, be it that the stream ended, the client left or
// the response could not be queued. It is the one place where the subscription and the share are
// given back.
void EndStream(void* cls) {
  auto* stream = static_cast<Stream*>(cls);
  stream->hub->Unsubscribe(stream->subscriber);
  stream->shares->Give(stream->holders);
  delete stream;
}

}  // namespace

// One request's body as it grows. It is made once the head is accepted, so a state pointer that is
// not null also tells Handle that the head has been checked.
struct WebServer::Exchange {
  std::string body;
  bool tooLarge = false;
};

namespace {
MHD_Result OnRequest(void* self, MHD_Connection* connection, const char* url, const char* method, const char*,
                     const char* upload, std::size_t* uploadSize, void** state);

// Each connection's socket to the slow-sender guard, while it is open.
void OnConnection(void* self, MHD_Connection* connection, void**, MHD_ConnectionNotificationCode code) {
  SlowSenderGuard& guard = static_cast<WebServer*>(self)->SlowSenders();
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr) guard.Opened(connection, info->connect_fd, ClientAddress(connection));
  } else {
    // The guard was given this connection's descriptor, and the system can reuse that number for
    // another connection after the close, so the guard has to hear of the end.
    guard.Closed(connection);
  }
}

// Called at the end of a request, whether it was answered or broken off, so the Exchange is not
// leaked when a client leaves in the middle of a body.
void OnCompleted(void* self, MHD_Connection* connection, void** state, MHD_RequestTerminationCode) {
  static_cast<WebServer*>(self)->SlowSenders().Answered(connection);
  // Still null when the head was refused, since no Exchange was made then; deleting null does
  // nothing.
  delete static_cast<WebServer::Exchange*>(*state);
  *state = nullptr;
}
}  // namespace

bool WebServer::Start(std::string& error) {
  // poll(), not select(): no cap of its own below the connection limit.
  unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
  // A descriptor of 0 or more is a socket that is already open, and the address settings are then
  // not used; below 0 the server listens on settings_.address.
  const bool local = settings_.localSocket >= 0;
  // Both stand outside the branches because `address` points into one of them until
  // MHD_start_daemon has run.
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  const sockaddr* address = nullptr;
  if (!local && settings_.address.ipv6) {
    flags |= MHD_USE_IPv6;
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(settings_.address.port));
    ::inet_pton(AF_INET6, settings_.address.host.c_str(), &v6.sin6_addr);
    address = reinterpret_cast<const sockaddr*>(&v6);
  } else if (!local) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(settings_.address.port));
    ::inet_pton(AF_INET, settings_.address.host.c_str(), &v4.sin_addr);
    address = reinterpret_cast<const sockaddr*>(&v4);
  }
  // The local socket speaks plain HTTP, even when the settings hold a certificate.
  const bool tls = !local && !settings_.certPem.empty();
  if (tls) flags |= MHD_USE_TLS;
  // An array, because the items differ from case to case: the socket or the address, and with TLS
  // the certificate and key.
  std::vector<MHD_OptionItem> options{
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&OnCompleted), this},
      {MHD_OPTION_CONNECTION_LIMIT, kMaxConnections, nullptr},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&OnConnection), this},
      {MHD_OPTION_THREAD_STACK_SIZE, 256 * 1024, nullptr},
      // A connection that sends nothing for this long is closed, so idle
      // ones cannot use up the connections; an event stream sends at least
      // every 15 s.
      {MHD_OPTION_CONNECTION_TIMEOUT, 60, nullptr},
  };
  // Connections per client: counted by the guard (slowSenders_), an IPv6
  // client by its /64; every local client has the same "address" and none.
  if (local) {
    options.push_back({MHD_OPTION_LISTEN_SOCKET, settings_.localSocket, nullptr});
  } else {
    options.push_back({MHD_OPTION_SOCK_ADDR, 0, const_cast<sockaddr*>(address)});
  }
  if (tls) {
    // These take the PEM text itself, not a file's name. The pointers lead into settings_, so its
    // strings must not change while the daemon is being started.
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(settings_.certPem.c_str())});
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(settings_.keyPem.c_str())});
  }
  // Ends the array; the MHD_OPTION_END in the call below ends the argument list, and both are
  // needed.
  options.push_back({MHD_OPTION_END, 0, nullptr});
  // Cleared so that an older error is not reported as the reason. A start can fail without setting
  // errno, and the message then leaves that part out.
  errno = 0;
  daemon_ = MHD_start_daemon(flags, local ? 0 : static_cast<std::uint16_t>(settings_.address.port), nullptr,
                             nullptr, &OnRequest, this, MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
  const std::string where = local ? std::string("the local socket")
                            : (settings_.address.ipv6 ? "[" + settings_.address.host + "]" : settings_.address.host) +
                                  ":" + std::to_string(settings_.address.port);
  if (daemon_ == nullptr) {
    error = "cannot listen on " + where + (errno != 0 ? std::string(": ") + std::strerror(errno) : "") +
            (tls ? " (or the certificate and key do not go together)" : "");
    if (local) ::close(settings_.localSocket);
    return false;
  }
  if (!local) {
    const bool everyAddress = settings_.address.host == "0.0.0.0" || settings_.address.host == "::";
    LogServe(Level::Notice, std::string("the web page and the API at ") + (tls ? "https://" : "http://") + where + "/" +
                                (everyAddress ? " (on every address of this machine)" : ""));
  }
  return true;
}

void WebServer::Stop() {
  // Makes a second Stop, or one without a successful Start, do nothing.
  if (daemon_ == nullptr) return;
  // Must come before MHD_stop_daemon, which waits for the connection threads: a thread asleep in
  // Next would otherwise wait out its 15 s, and its stream would not end by itself.
  hub_.Close();
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

// Logs a refusal and answers it with the same reason. Its result is that of queueing the reply,
// which Handle passes on to libmicrohttpd.
int WebServer::Refuse(MHD_Connection* connection, const std::string& client, int status, const std::string& why,
                      int retryAfterSeconds) {
  // Take gives nothing when this refusal is not to be logged, else how many were left out before
  // it. The client gets its reply either way.
  if (const auto shown = refusals_.Take(client, std::chrono::steady_clock::now())) {
    LogServe(Level::Warning, "http: " + std::to_string(status) + " for " + client + ": " + why +
                                 (*shown == 0 ? "" : " (and " + std::to_string(*shown) +
                                                         " more refusals for this address not shown)"));
  }
  if (status == MHD_HTTP_UNAUTHORIZED) {
    const std::string body = ErrorJson(why);
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
    // A 401 must carry a WWW-Authenticate header, on which a browser asks for the password. This
    // call adds it and sets the status, so Queue is not used here.
    const MHD_Result queued = MHD_queue_basic_auth_fail_response(connection, "relaypanel", response);
    MHD_destroy_response(response);
    return queued;
  }
  return Queue(connection, status, "application/json", ErrorJson(why), retryAfterSeconds);
}

namespace {
MHD_Result OnRequest(void* self, MHD_Connection* connection, const char* url, const char* method, const char*,
                     const char* upload, std::size_t* uploadSize, void** state) {
  return static_cast<WebServer*>(self)->Handle(connection, url, method, upload, uploadSize, state) == MHD_YES
             ? MHD_YES
             : MHD_NO;
}
}  // namespace

// Returning MHD_NO would make libmicrohttpd cut the connection without an answer, so a refusal is
// a queued reply and its result is returned.
int WebServer::Handle(MHD_Connection* connection, const char* url, const char* method, const char* upload,
                      std::size_t* uploadSize, void** state) {
  WebServer& server = *this;
  // The first call brings the head alone. A reply queued now spares the wait for the body; MHD_YES
  // without a reply asks for it.
  if (*state == nullptr) {
    if (const std::optional<HeadRefusal> refused = RefusedHead(connection)) {
      return server.Refuse(connection, ClientAddress(connection), refused->status, refused->why);
    }
    *state = new Exchange;
    return MHD_YES;
  }
  auto& exchange = *static_cast<Exchange*>(*state);
  // Setting *uploadSize to 0 below marks the piece as used up; what is left over would be handed
  // in again.
  if (*uploadSize > 0) {
    // No reply can be queued in the middle of a body, so one that is too large is read to its end
    // without being kept, and the refusal follows in the last call.
    if (exchange.body.size() + *uploadSize > kMaxBody) {
      exchange.tooLarge = true;
    } else {
      exchange.body.append(upload, *uploadSize);
    }
    *uploadSize = 0;
    return MHD_YES;
  }
  // The request has now come in whole. OnCompleted makes the matching call, Answered, when it is
  // over.
  slowSenders_.Received(connection);
  const bool local = settings_.localSocket >= 0;
  const std::string client = local ? PeerOf(connection) : ClientAddress(connection);
  const std::string host = Header(connection, "Host");
  // The Origin check further down compares with this same Host header, so it depends on this one:
  // a site whose name resolves to this machine would otherwise match itself.
  if (!local && !HostAllowed({server.settings_.address, !server.settings_.certPem.empty(), server.settings_.hostNames}, host)) {
    return server.Refuse(connection, client, MHD_HTTP_MISDIRECTED_REQUEST,
                         "Host \"" + Shown(host) + "\" is not a name of this server (--http-host NAME serves it under a name)");
  }
  Access access;
  // With neither a password nor a users file, and on the local socket, no login is asked for and
  // `access` keeps its default.
  if (!local && (!server.settings_.password.empty() || server.settings_.users)) {
    const auto now = std::chrono::steady_clock::now();
    const std::string authorization = Header(connection, "Authorization");
    // A user's password guessed from one client is limited for that user and
    // client together, so that the user still gets in from elsewhere.
    const std::string named = server.settings_.users ? WebUsers::NameIn(authorization) : std::string();
    LoginGuard::Try reserved;
    // A try that must wait is not counted. One that may go on is already counted as failed here: a
    // wrong login leaves it so, and Succeeded takes it back after a right one.
    const auto wait = server.logins_.Reserve(client, named, now, reserved);
    if (wait.count() > 0) {
      return server.Refuse(connection, client, MHD_HTTP_TOO_MANY_REQUESTS,
                           "too many failed logins: try again in " + std::to_string(wait.count()) + " s",
                           static_cast<int>(wait.count()));
    }
    std::optional<Access> given;
    // With a users file the single user and password are not looked at; without one, that single
    // login gets Role::Admin.
    if (server.settings_.users) {
      given = server.settings_.users->Check(authorization);
    } else if (BasicLoginMatches(authorization, server.settings_.user, server.settings_.password)) {
      given = Access{server.settings_.user, false, Role::Admin, std::nullopt, ""};
    }
    if (!given) {
      return server.Refuse(connection, client, MHD_HTTP_UNAUTHORIZED,
                           "wrong or no user and password" + (named.empty() ? "" : " (user \"" + Shown(named) + "\")"));
    }
    server.logins_.Succeeded(reserved);
    access = *given;
  }
  // Checked after the login, so a client that has not logged in gets a 401 whatever the size of
  // its body.
  if (exchange.tooLarge) {
    return server.Refuse(connection, client, MHD_HTTP_CONTENT_TOO_LARGE, "a body over 4 KiB");
  }
  const std::string verb = method;
  const std::string path = url;
  const RouteMatch route = MatchRoute(verb, path);
  // The row is null both for an unknown path and for a known path by another method; Route tells
  // the two apart and gives 404 or 405.
  if (route.row == nullptr) {
    // No such page, or not by this method: the API's answer, with Allow.
    const HttpReply reply = Route({verb, path, "", {}, access}, server.hub_);
    return Queue(connection, reply.status, reply.contentType, reply.body, 0, reply.allow);
  }
  if (verb == "POST") {
    // A form on another site can be sent without asking, but not as application/json: for that
    // type a browser first asks the server for leave.
    if (!IsJson(Header(connection, "Content-Type"))) {
      return server.Refuse(connection, client, MHD_HTTP_UNSUPPORTED_MEDIA_TYPE,
                           "a change must come as application/json");
    }
    const std::string origin = Header(connection, "Origin");
    const std::string own = (server.settings_.certPem.empty() ? "http://" : "https://") + Header(connection, "Host");
    // Programs that are not browsers usually send no Origin, so an empty one passes.
    if (!origin.empty() && origin != own) {
      return server.Refuse(connection, client, MHD_HTTP_FORBIDDEN, "a request from another site (" + Shown(origin) + ")");
    }
  }
  // Whose shares of a board's queue and of the event streams a request
  // takes: its address's (a local user's), and a login's of its own.
  const bool logged = !local && server.settings_.users != nullptr;
  // "uid 1000 (relayctl, pid 4242)" becomes "uid 1000", so all programs of one local user share.
  // Text without " (" stays whole, as find then gives npos.
  const std::string address = local ? client.substr(0, client.find(" (")) : FailureKey(client);
  if (route.row->target == Target::Events) {
    // A logged-in stream counts against both its address and its login, so neither many logins at
    // one address nor one login at many addresses gets around the limit.
    std::vector<std::string> holders{address};
    if (logged) holders.push_back(access.Who());
    return server.StreamEvents(connection, client, std::move(holders));
  }
  WebOrigin origin{local, client, logged, ""};
  if (!local) origin.who = (access.name.empty() ? "" : access.Who() + " ") + "from " + client;
  origin.sender = logged ? access.Who() : address;
  if (route.row->target == Target::History) {
    // Has to come before HistoryRoute reads the file, so that entries still being written have up
    // to 1 s to get into it.
    if (server.settings_.historyWritten) server.settings_.historyWritten(std::chrono::seconds(1));
    const HttpReply reply = HistoryRoute(QueryOf(connection), server.settings_.historyFile);
    return Queue(connection, reply.status, reply.contentType, reply.body);
  }
  if (route.row->target == Target::Metrics) {
    // The route is in the table in any case, so a server that was given no metrics function has to
    // give the 404 itself.
    if (!server.settings_.metrics) return Queue(connection, MHD_HTTP_NOT_FOUND, "application/json", ErrorJson("no metrics here"));
    return Queue(connection, MHD_HTTP_OK, "text/plain; version=0.0.4; charset=utf-8", server.settings_.metrics());
  }
  // For a command this holds the thread until the outcome is known or the time is up; other
  // connections have threads of their own.
  const HttpReply reply = Route({verb, path, exchange.body, origin, access}, server.hub_);
  // A locked file holds the answer up this long at most, never the board.
  if (verb == "POST" && server.settings_.historyWritten) server.settings_.historyWritten(std::chrono::milliseconds(250));
  // No Allow header is passed on, as it belongs to a 405, which was answered above.
  return Queue(connection, reply.status, reply.contentType, reply.body, reply.retryAfterSeconds);
}

int WebServer::StreamEvents(MHD_Connection* connection, const std::string& client, std::vector<std::string> holders) {
  // Take gives an empty text when the shares were taken, else the reason they were not. It needs
  // `holders` intact, so it must come before the move below.
  if (const std::string why = streams_.Take(holders); !why.empty()) {
    return Refuse(connection, client, MHD_HTTP_SERVICE_UNAVAILABLE, why, 5);
  }
  auto* stream = new Stream{&hub_, hub_.Subscribe(), {}, &streams_, std::move(holders)};
  // The length is unknown, so the body goes on until ReadEvents ends it, in blocks of up to 4096
  // bytes. From here on the response owns `stream` and frees it through EndStream.
  MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &ReadEvents, stream, &EndStream);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
  // If queueing failed this was the last reference, and EndStream runs at once.
  MHD_destroy_response(response);
  return queued;
}


}  // namespace serve::web
