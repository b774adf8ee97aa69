/*
 * Speaks HTTP to the server through libcurl, over a Unix socket or a URL. Get and Post reset and
 * refill one kept handle through Prepare, collect the body and let Finish turn the outcome into a
 * Response. Events runs its own handle on a multi loop, so that it can ask keepGoing between waits
 * while TakeEvents cuts the stream into events. The kept handle has no lock, so calls to Get and
 * Post on one client must not overlap.
 */
#include "serve_client.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace client {
namespace {

void InitOnce() {
  static std::once_flag once;
  // libcurl's global setup has to be complete before a handle is made; call_once makes other
  // threads wait for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t Collect(char* data, size_t size, size_t count, void* to) {
  static_cast<std::string*>(to)->append(data, size * count);
  // libcurl treats any other count as a write error and ends the transfer.
  return size * count;
}

Response Finish(CURL* easy, CURLcode code, std::string body, const char* errorBuffer) {
  Response response;
  // An HTTP error such as 404 is still CURLE_OK here, so it keeps its status and body. A failed
  // transfer leaves status at 0, which is what reached() tests.
  if (code == CURLE_OK) {
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(body);
    return response;
  }
  // libcurl writes a long through this pointer, so an int can't be passed directly.
  long osError = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError);
  response.osError = static_cast<int>(osError);
  // The buffer holds the more detailed text but may stay empty, hence the general text for the
  // code.
  response.error = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
  return response;
}

}  // namespace

ServerAddress AddressFrom(const std::string& given) {
  ServerAddress address;
  if (given.starts_with("http://") || given.starts_with("https://")) {
    address.url = given;
    while (address.url.size() > 8 && address.url.back() == '/') address.url.pop_back();
  } else {
    address.socket = given;
  }
  return address;
}

ServeClient::ServeClient(ServerAddress address) : address_(std::move(address)) {
  // Must come before curl_easy_init, which relies on the global setup.
  InitOnce();
  easy_ = curl_easy_init();
}

ServeClient::~ServeClient() { curl_easy_cleanup(static_cast<CURL*>(easy_)); }

void ServeClient::Prepare(void* handle, const std::string& path) {
  CURL* easy = static_cast<CURL*>(handle);
  // Clears the options of the last request, among them pointers to its local buffers, but keeps
  // open connections for reuse.
  curl_easy_reset(easy);
  if (!address_.socket.empty()) {
    curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, address_.socket.c_str());
    // The host only completes the URL; the connection goes to the socket. libcurl copies string
    // options, so the temporary may go.
    curl_easy_setopt(easy, CURLOPT_URL, ("http://localhost" + path).c_str());
  } else {
    curl_easy_setopt(easy, CURLOPT_URL, (address_.url + path).c_str());
    // Only the server's own scheme: no redirect elsewhere.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  }
  // Without a password no login is sent, even when a user is set.
  if (!address_.password.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(easy, CURLOPT_USERNAME, address_.user.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, address_.password.c_str());
  }
  if (!address_.cafile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, address_.cafile.c_str());
  // Keeps libcurl from using signals for timeouts, which would be unsafe with several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
}

Response ServeClient::Get(const std::string& path, std::chrono::milliseconds within) {
  CURL* easy = static_cast<CURL*>(easy_);
  Prepare(easy, path);
  std::string body;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  // Covers the whole request, connecting included, so a value under 5 s also shortens the connect
  // limit set in Prepare.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(within.count()));
  const CURLcode code = curl_easy_perform(easy);
  return Finish(easy, code, std::move(body), errorBuffer);
}

Response ServeClient::Post(const std::string& path, const std::string& json, std::chrono::milliseconds within) {
  CURL* easy = static_cast<CURL*>(easy_);
  Prepare(easy, path);
  std::string body;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // The body is not copied by libcurl: json must stay alive until the transfer is over.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, json.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(json.size()));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(within.count()));
  const CURLcode code = curl_easy_perform(easy);
  // The header list is still in use during the transfer, so it is freed only afterwards.
  curl_slist_free_all(headers);
  return Finish(easy, code, std::move(body), errorBuffer);
}

namespace {
// The event stream, cut into events as it comes.
struct StreamState {
  const std::function<bool(const std::string&)>* onState;
  std::string pending;
  bool done = false;  // onState had enough
};

size_t TakeEvents(char* data, size_t size, size_t count, void* to) {
  auto& state = *static_cast<StreamState*>(to);
  state.pending.append(data, size * count);
  // One chunk may hold several events or part of one. Whole events end at a blank line; the rest
  // stays in pending for the next call.
  for (std::size_t end; !state.done && (end = state.pending.find("\n\n")) != std::string::npos;) {
    const std::string event = state.pending.substr(0, end);
    state.pending.erase(0, end + 2);
    if (!event.starts_with("event: state\n")) continue;
    // The match starts at the newline before "data: " and is 7 characters long. In "event:
    // state\ndata: {}" it is found at 12, so the JSON starts at 19.
    const std::size_t data_at = event.find("\ndata: ");
    if (data_at != std::string::npos && !(*state.onState)(event.substr(data_at + 7))) state.done = true;
  }
  // Returning less than given ends the transfer.
  return state.done ? 0 : size * count;
}
}  // namespace

bool ServeClient::Events(const std::function<bool(const std::string&)>& onState,
                         const std::function<bool()>& keepGoing, Response& failure) {
  CURL* easy = curl_easy_init();
  Prepare(easy, "/api/events");
  // Holds a pointer to the caller's function, which is fine because the transfer ends before this
  // method returns.
  StreamState state{&onState, {}, false};
  char errorBuffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &TakeEvents);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &state);
  CURLM* multi = curl_multi_init();
  curl_multi_add_handle(multi, easy);
  bool ended = false;
  bool stopped = false;
  CURLcode result = CURLE_OK;
  while (!ended && !stopped) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE) {
        result = message->data.result;
        ended = true;
      }
    }
    // When onState has had enough, the short count from TakeEvents ends the transfer with a write
    // error; state.done marks that as a wanted end.
    if (ended || state.done) break;
    if (!keepGoing()) {
      stopped = true;
      break;
    }
    // Returns early when data arrives, and after 100 ms at the latest, so keepGoing is asked again
    // even on a silent stream.
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  const bool fine = state.done || stopped;
  if (!fine) {
    // A stream the server closed normally gives CURLE_OK, which Finish would report as a success,
    // so another code stands in.
    failure = Finish(easy, result == CURLE_OK ? CURLE_GOT_NOTHING : result, {}, errorBuffer);
    if (result == CURLE_OK || status != 200) {
      failure.status = status;
      failure.error = status != 0 && status != 200 ? "the event stream was refused (" + std::to_string(status) + ")"
                                                    : "the event stream ended";
    }
  }
  // The handle leaves the multi before either is cleaned up, the order libcurl asks for.
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  curl_easy_cleanup(easy);
  return fine;
}

std::string ReachFailure(const ServerAddress& address, const Response& failure) {
  // The group advice fits a local socket only; over a URL the same errno falls through to
  // libcurl's text.
  if (!address.socket.empty() && failure.osError == EACCES) {
    return "permission denied: add yourself to the group dialout and log in again";
  }
  if (!address.socket.empty() && failure.osError != 0) return std::strerror(failure.osError);
  return failure.error;
}

std::string PathEscaped(const std::string& text) {
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (escaped == nullptr) return text;
  // Copied first, because the buffer belongs to libcurl and has to go back through curl_free.
  std::string segment(escaped);
  curl_free(escaped);
  return segment;
}

}  // namespace client
