#include "mqtt_support.h"

#include "http_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace relaytest {
namespace {

using namespace std::chrono_literals;

// Debian's mosquitto ships its dynamic-security plugin in the multiarch
// library folder.
std::string DynamicSecurityPlugin() {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib", error)) {
    const std::string candidate = entry.path().string() + "/mosquitto_dynamic_security.so";
    if (std::filesystem::exists(candidate)) return candidate;
  }
  throw std::runtime_error("no mosquitto_dynamic_security.so under /usr/lib");
}



struct Library {
  Library() { mosquitto_lib_init(); }
  ~Library() { mosquitto_lib_cleanup(); }
};
void EnsureLibrary() { static Library library; }

}  // namespace

MqttBroker::MqttBroker(Listeners listeners, bool keepRetained) {
  char pattern[] = "/tmp/relaypanel-broker-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
  directory_ = pattern;
  // Readable for a broker that drops to a user of its own.
  std::filesystem::permissions(directory_, std::filesystem::perms::all & ~std::filesystem::perms::others_write &
                                               ~std::filesystem::perms::group_write);
  port_ = FreeLocalPort();
  std::ofstream config(directory_ + "/mosquitto.conf");
  config << "per_listener_settings true\n";
  if (keepRetained) {
    // Saved at the stop into our own folder, which only this user writes
    // (as root, mosquitto would otherwise drop to a user of its own).
    config << "persistence true\n"
           << "persistence_location " << directory_ << "/\n";
    if (::geteuid() == 0) config << "user root\n";
  } else {
    config << "persistence false\n";
  }
  config << "log_dest stderr\n"
         << "log_type error\n"
         << "log_type warning\n"
         << "listener " << port_ << " 127.0.0.1\n"
         << "allow_anonymous true\n";
  if (listeners == Listeners::PlainRefusingSets) {
    // Anonymous clients may publish and receive, but subscribe only to the
    // availability topics.
    std::ofstream(directory_ + "/dynsec.json")
        << R"({"defaultACLAccess": {"publishClientSend": true, "publishClientReceive": true,
                                    "subscribe": false, "unsubscribe": true},
               "clients": [],
               "groups": [{"groupname": "anonymous", "roles": [{"rolename": "watcher"}], "clients": []}],
               "roles": [{"rolename": "watcher", "acls": [
                 {"acltype": "subscribePattern", "topic": "relaypanel/+/available", "priority": 0,
                  "allow": true}]}],
               "anonymousGroup": "anonymous"})";
    config << "plugin " << DynamicSecurityPlugin() << "\n"
           << "plugin_opt_config_file " << directory_ << "/dynsec.json\n";
  }
  if (listeners == Listeners::PlainAndTlsLogin) {
    const std::string d = directory_;
    const std::string make =
        "cd '" + d + "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 "
        "-subj /CN=relaypanel-test-ca && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > san.cnf && "
        "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile san.cnf -out server.crt && "
        "touch passwords && mosquitto_passwd -b passwords " + std::string(kUser) + " '" + kPassword + "' && "
        "chmod 644 server.key passwords";
    if (std::system(("(" + make + ") >/dev/null 2>&1").c_str()) != 0) {
      throw std::runtime_error("cannot make the test broker's certificates and passwords");
    }
    tlsPort_ = FreeLocalPort();
    config << "listener " << tlsPort_ << " 127.0.0.1\n"
           << "cafile " << d << "/ca.crt\n"
           << "certfile " << d << "/server.crt\n"
           << "keyfile " << d << "/server.key\n"
           << "allow_anonymous false\n"
           << "password_file " << d << "/passwords\n";
  }
  config.close();
  Start();
}

MqttBroker::~MqttBroker() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

void MqttBroker::Start() {
  ChildIo io;
  io.stdinNull = true;
  // As root, mosquitto would drop to its own user; it has nothing to write.
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/sbin/mosquitto", "-c", directory_ + "/mosquitto.conf"},
      std::vector<std::pair<std::string, std::string>>{}, io);
  for (const int port : {port_, tlsPort_}) {
    if (port == 0) continue;
    for (int i = 0; i < 1000 && !LocalPortAccepts(port); ++i) std::this_thread::sleep_for(10ms);
    if (!LocalPortAccepts(port)) throw std::runtime_error("mosquitto did not start on port " + std::to_string(port));
  }
}

void MqttBroker::Stop() {
  if (!process_) return;
  process_->Signal(SIGTERM);
  process_->WaitForExit(10s);
  process_.reset();
}

MqttProbe::MqttProbe(int port, const std::vector<std::string>& filters) : filters_(filters) {
  EnsureLibrary();
  client_ = mosquitto_new(nullptr, true, this);
  mosquitto_connect_callback_set(client_, OnConnect);
  mosquitto_message_callback_set(client_, OnMessage);
  mosquitto_publish_callback_set(client_, OnPublish);
  mosquitto_subscribe_callback_set(client_, OnSubscribe);
  if (mosquitto_connect(client_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
      mosquitto_loop_start(client_) != MOSQ_ERR_SUCCESS) {
    throw std::runtime_error("the test's MQTT client cannot connect");
  }
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, 10s, [&] { return connected_; });
  for (const std::string& filter : filters) mosquitto_subscribe(client_, nullptr, filter.c_str(), 1);
  const int want = static_cast<int>(filters.size());
  changed_.wait_for(lock, 10s, [&] { return subscribed_ >= want; });
}

MqttProbe::~MqttProbe() {
  mosquitto_disconnect(client_);
  mosquitto_loop_stop(client_, false);
  mosquitto_destroy(client_);
}

void MqttProbe::Publish(const std::string& topic, const std::string& payload, bool retain) {
  {
    std::lock_guard lock(mutex_);
    ++published_;
  }
  mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                    retain);
}

bool MqttProbe::AllAcknowledged(std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, patience, [&] { return acknowledged_ >= published_; });
}

std::optional<std::string> MqttProbe::Last(const std::string& topic) {
  std::lock_guard lock(mutex_);
  const auto it = last_.find(topic);
  if (it == last_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> MqttProbe::Await(const std::string& topic, std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, patience, [&] { return last_.contains(topic); })) return std::nullopt;
  return last_[topic];
}

bool MqttProbe::WaitFor(const std::string& topic, const std::string& payload,
                        std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, patience, [&] {
    const auto it = last_.find(topic);
    return it != last_.end() && it->second == payload;
  });
}

void MqttProbe::OnConnect(mosquitto*, void* self, int code) {
  auto& me = *static_cast<MqttProbe*>(self);
  std::lock_guard lock(me.mutex_);
  me.connected_ = code == 0;
  // A clean session: the broker forgot the subscriptions when it went.
  if (code == 0 && me.connects_++ > 0) {
    for (const std::string& filter : me.filters_) mosquitto_subscribe(me.client_, nullptr, filter.c_str(), 1);
  }
  me.changed_.notify_all();
}

void MqttProbe::OnMessage(mosquitto*, void* self, const mosquitto_message* message) {
  auto& me = *static_cast<MqttProbe*>(self);
  std::string payload;
  if (message->payloadlen > 0) {
    payload.assign(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
  }
  std::lock_guard lock(me.mutex_);
  me.last_[message->topic] = payload;
  me.seen_.push_back({message->topic, payload, message->retain});
  me.changed_.notify_all();
}

std::vector<MqttProbe::Seen> MqttProbe::AllSeen() {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::vector<MqttProbe::Seen> MqttProbe::SeenFrom(std::size_t first) {
  std::lock_guard lock(mutex_);
  return {seen_.begin() + static_cast<std::ptrdiff_t>(std::min(first, seen_.size())), seen_.end()};
}

std::size_t MqttProbe::SeenCount() {
  std::lock_guard lock(mutex_);
  return seen_.size();
}

bool MqttProbe::WaitForCount(const std::string& topic, std::size_t count, std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, patience, [&] {
    return static_cast<std::size_t>(std::count_if(seen_.begin(), seen_.end(),
                                                  [&](const Seen& m) { return m.topic == topic; })) >= count;
  });
}

void MqttProbe::OnPublish(mosquitto*, void* self, int) {
  auto& me = *static_cast<MqttProbe*>(self);
  std::lock_guard lock(me.mutex_);
  ++me.acknowledged_;
  me.changed_.notify_all();
}

void MqttProbe::OnSubscribe(mosquitto*, void* self, int, int, const int*) {
  auto& me = *static_cast<MqttProbe*>(self);
  std::lock_guard lock(me.mutex_);
  ++me.subscribed_;
  me.changed_.notify_all();
}

}  // namespace relaytest
