// Preloaded into relayctl serve (LD_PRELOAD): every MQTT subscription returns
// to its caller 300 ms late, after the broker has as a rule answered it. A
// subscription made from the bridge's main thread then has its answer come
// in before the caller has its message id, which must not lose the answer.
#include <dlfcn.h>
#include <mosquitto.h>

#include <chrono>
#include <thread>

extern "C" int mosquitto_subscribe(mosquitto* client, int* mid, const char* filter, int qos) {
  using Subscribe = int (*)(mosquitto*, int*, const char*, int);
  static const auto real = reinterpret_cast<Subscribe>(dlsym(RTLD_NEXT, "mosquitto_subscribe"));
  const int result = real(client, mid, filter, qos);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return result;
}
