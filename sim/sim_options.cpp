/*
 * Walks the arguments once from left to right and writes each accepted value straight into the
 * caller's options. The first bad argument ends the walk with error set, and whatever was stored
 * before it stays stored. Asking for help or the version does not cut the walk short, so a wrong
 * option after --help still fails.
 */
#include "sim_options.h"

#include "relay_words.h"

#include <optional>

#include <string_view>

namespace relaysim {

bool ParseSimOptions(int argc, const char* const* argv, SimOptions& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Moves i past the value, so that the loop does not read it as an option. The next argument is
    // taken whatever it looks like: "--log --noise" logs to a file named --noise.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        error = std::string(arg) + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    std::string text;
    if (arg == "--link") {
      if (!value(options.linkPath)) return false;
    } else if (arg == "--log") {
      if (!value(options.logPath)) return false;
    } else if (arg == "--state") {
      if (!value(text)) return false;
      const std::optional<relay::RelayStates> states = relay::ParseHexStates(text);
      if (!states) {
        error = "--state takes four hex digits, for example 8101";
        return false;
      }
      options.initial = *states;
    } else if (arg == "--delay") {
      if (!value(text)) return false;
      // At most six characters, all digits: std::stoul below then cannot throw, and 999999 fits 32
      // bits.
      if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) {
        error = "--delay takes milliseconds, 0 to 999999";
        return false;
      }
      options.delayMs = static_cast<std::uint32_t>(std::stoul(text));
    } else if (arg == "--miss") {
      if (!value(text)) return false;
      if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) {
        error = "--miss takes a number of queries, 0 to 999";
        return false;
      }
      options.miss = std::stoi(text);
    } else if (arg == "--silent" || arg == "--short") {
      const auto answer = arg == "--silent" ? BoardModel::Answer::Silent
                                            : BoardModel::Answer::FirstByteOnly;
      // Full means that neither option has been given yet; repeating the same one is accepted.
      if (options.answer != BoardModel::Answer::Full && options.answer != answer) {
        error = "--silent and --short exclude each other";
        return false;
      }
      options.answer = answer;
    } else if (arg == "--noise") {
      options.noise = true;
    } else if (arg == "--stuck") {
      options.stuck = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version" || arg == "-V") {
      options.version = true;
    } else {
      error = "unknown option " + std::string(arg);
      return false;
    }
  }
  return true;
}

}  // namespace relaysim
