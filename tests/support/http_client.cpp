/*
 * Speaks HTTP/1.1 over IPv4 loopback sockets. HttpFrom sends one request that asks for the
 * connection to be closed, gathers bytes until the stream ends or about 20 seconds pass, then
 * splits them into status, headers and body. EventStream keeps its connection open instead: Next
 * alternates between decoding raw_ into body_ and reading more, with the positions in both kept
 * between calls. StartListening launches a server process and probes its port until it accepts.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace relaytest {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

int Connect(int port) { return ConnectFrom("", port); }

void SendAll(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would by
    // default end the test program.
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    // A failed send is not reported; callers learn of it only from what they can or cannot read
    // afterwards.
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Reads what comes within `patience`, appending to `into`; false at the end
// of the stream or on an error.
bool ReadSome(int fd, std::string& into, std::chrono::milliseconds patience) {
  pollfd wait{fd, POLLIN, 0};
  // A timeout and a failed poll both return true, as "not ended", so a caller's loop needs a
  // deadline of its own.
  if (::poll(&wait, 1, static_cast<int>(patience.count())) <= 0) return true;
  char buffer[8192];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  into.append(buffer, static_cast<std::size_t>(n));
  return true;
}

// With the Host a browser sends for this port, unless `headers` give one.
std::string Request(int port, const std::string& method, const std::string& path, const std::string& body,
                    const std::vector<std::string>& headers, bool close) {
  std::string request = method + " " + path + " HTTP/1.1\r\n";
  if (std::none_of(headers.begin(), headers.end(), [](const std::string& h) { return h.rfind("Host:", 0) == 0; })) {
    request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  }
  for (const std::string& header : headers) request += header + "\r\n";
  // A POST without a body still says "Content-Length: 0", which tells the server not to expect
  // one.
  if (!body.empty() || method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (close) request += "Connection: close\r\n";
  return request + "\r\n" + body;
}

// A chunked body put together.
std::string Unchunked(const std::string& body) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t line = body.find("\r\n", at);
    if (line == std::string::npos) return out;
    const std::size_t size = std::stoul(body.substr(at, line - at), nullptr, 16);
    if (size == 0) return out;
    out += body.substr(line + 2, size);
    // Skips the size line's end, the data and the line end after it. For
    // "5\r\nhello\r\n0\r\n\r\n", line is 1 and at becomes 1 + 2 + 5 + 2 = 10, the "0" that ends
    // the loop.
    at = line + 2 + size + 2;
  }
}

}  // namespace

int ConnectFrom(const std::string& from, int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = Loopback(port);
  // The source port stays 0, so the system picks one when bind fixes only the address.
  sockaddr_in source{};
  source.sin_family = AF_INET;
  if (s >= 0 && !from.empty() &&
      (::inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1 ||
       ::bind(s, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0)) {
    ::close(s);
    return -1;
  }
  if (s < 0 || ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (s >= 0) ::close(s);
    return -1;
  }
  return s;
}

HttpResult Http(int port, const std::string& method, const std::string& path, const std::string& body,
                const std::vector<std::string>& headers) {
  return HttpFrom("", port, method, path, body, headers);
}

HttpResult HttpFrom(const std::string& from, int port, const std::string& method, const std::string& path, const std::string& body,
                const std::vector<std::string>& headers) {
  HttpResult result;
  const int fd = ConnectFrom(from, port);
  if (fd < 0) return result;
  SendAll(fd, Request(port, method, path, body, headers, true));
  std::string raw;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline && ReadSome(fd, raw, std::chrono::milliseconds(200))) {
  }
  ::close(fd);
  const std::size_t end = raw.find("\r\n\r\n");
  // In "HTTP/1.1 200" the code starts at character 9 and is three long, hence the minimum of 12.
  // Anything shorter, or without the blank line after the headers, leaves status at 0.
  if (raw.size() < 12 || end == std::string::npos) return result;
  result.status = std::stoi(raw.substr(9, 3));
  result.headers = raw.substr(0, end);
  result.body = raw.substr(end + 4);
  if (result.headers.find("Transfer-Encoding: chunked") != std::string::npos) result.body = Unchunked(result.body);
  return result;
}

EventStream::EventStream(int port, const std::vector<std::string>& headers, const std::string& from)
    : fd_(ConnectFrom(from, port)) {
  if (fd_ < 0) throw std::runtime_error("the event stream's server is not there");
  // Sent without "Connection: close", since the stream has to stay open for later events.
  SendAll(fd_, Request(port, "GET", "/api/events", "", headers, false));
}

EventStream::~EventStream() {
  if (fd_ >= 0) ::close(fd_);
}

void EventStream::Decode() {
  if (decoded_ == 0) {
    const std::size_t end = raw_.find("\r\n\r\n");
    if (end == std::string::npos) return;
    // Only the header part is searched, so text in an event cannot switch chunk decoding on.
    chunked_ = raw_.substr(0, end).find("Transfer-Encoding: chunked") != std::string::npos;
    decoded_ = end + 4;
  }
  while (decoded_ < raw_.size()) {
    if (!chunked_ || chunkLeft_ > 0) {
      // A chunk may arrive in pieces: with 10 bytes due and 4 present, 4 are taken and chunkLeft_
      // keeps 6 for the next call.
      const std::size_t take = chunked_ ? std::min(chunkLeft_, raw_.size() - decoded_) : raw_.size() - decoded_;
      body_.append(raw_, decoded_, take);
      decoded_ += take;
      if (chunked_) chunkLeft_ -= take;
      continue;
    }
    // A chunk's size line, or the line end after a chunk's data.
    const std::size_t line = raw_.find("\r\n", decoded_);
    // With its line end still to come, a size line is left unconsumed; decoded_ stays put and the
    // next call reads the line whole.
    if (line == std::string::npos) return;
    const std::string size = raw_.substr(decoded_, line - decoded_);
    decoded_ = line + 2;
    // An empty line is the one closing a chunk's data and carries no size; stoul would throw on
    // it.
    if (!size.empty()) chunkLeft_ = std::stoul(size, nullptr, 16);
  }
}

std::optional<std::string> EventStream::Next(std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (bool looked = false;; looked = true) {
    Decode();
    const std::size_t data = body_.find("data: ", taken_);
    // An event whose newline has not arrived is not handed out yet. taken_ does not move, so the
    // next turn finds the same "data: " again.
    const std::size_t end = data == std::string::npos ? data : body_.find('\n', data);
    if (end != std::string::npos) {
      taken_ = end + 1;
      // The prefix is 6 characters: for "data: hi\n" at 0, end is 8 and the 2 characters from 6
      // are returned.
      return body_.substr(data + 6, end - data - 6);
    }
    // At least one look at what waits, however short the patience.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (looked && left.count() <= 0) return std::nullopt;
    // A negative timeout would make poll wait forever, so a deadline already passed becomes 0. The
    // 200 ms cap brings the loop back to check the time.
    const auto wait = std::clamp(left, std::chrono::milliseconds(0), std::chrono::milliseconds(200));
    // The end of the stream gives the same empty result as running out of patience.
    if (!ReadSome(fd_, raw_, wait)) return std::nullopt;
  }
}

int FreeLocalPort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding to port 0 lets the system choose a free port, which getsockname then reads back. The
  // socket is closed before returning so that the program under test can bind the number.
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no free port");
  }
  ::close(s);
  return ntohs(address.sin_port);
}

bool LocalPortAccepts(int port) {
  const int s = Connect(port);
  if (s >= 0) ::close(s);
  return s >= 0;
}

std::unique_ptr<ChildProcess> StartListening(const std::vector<std::string>& args, const TempPortsDir& ports,
                                             const std::string& log, int port,
                                             std::vector<std::pair<std::string, std::string>> environment) {
  ChildIo io;
  io.stdinNull = true;
  io.stderrPath = log;
  environment.emplace_back("XDG_CONFIG_HOME", ports.Root());
  // ChildProcess drops an inherited variable that is also given here, so the empty value hides one
  // set in the tester's shell.
  environment.emplace_back("RELAYPANEL_PORT", "");
  auto process = std::make_unique<ChildProcess>(args, environment, io);
  // 2000 tries with 10 ms pauses make the 20 seconds. The process is handed back even if the port
  // never accepted, so a failed start shows up in the caller's first request.
  for (int i = 0; i < 2000 && !LocalPortAccepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return process;
}

}  // namespace relaytest
