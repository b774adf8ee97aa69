// The simulated board's command parser: any bytes from the line, in any
// pieces, and its command line.
#include "board_model.h"
#include "sim_options.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks where the bytes are split in two.
  const std::size_t cut = size > 0 ? data[0] % (size + 1) : 0;
  const std::span<const std::uint8_t> bytes(data, size);
  relaysim::BoardModel whole;
  relaysim::BoardModel pieces;
  const auto a = whole.Feed(bytes);
  auto b = pieces.Feed(bytes.first(cut));
  const auto rest = pieces.Feed(bytes.subspan(cut));
  b.reply.insert(b.reply.end(), rest.reply.begin(), rest.reply.end());
  // How the bytes arrive changes nothing, and every answer is two bytes.
  if (a.reply != b.reply || whole.States() != pieces.States()) std::abort();
  if (a.reply.size() % 2 != 0) std::abort();

  // The same bytes as a command line, split at NULs.
  std::vector<std::string> words{"relayboard-sim"};
  std::string word;
  for (const std::uint8_t byte : bytes) {
    if (byte == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(byte));
    }
  }
  words.push_back(word);
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  relaysim::SimOptions options;
  std::string error;
  relaysim::ParseSimOptions(static_cast<int>(argv.size()), argv.data(), options, error);
  return 0;
}
