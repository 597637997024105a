/*
 * Parse reads the words after the program name from left to right and fills `Args` as it goes.
 * Options that take a value consume the next word through `value`, and numeric ones go through
 * `number`, which accepts a word only if all of it converts. Only the first word may name a
 * command. The first unknown word, missing value or out-of-range number returns false, and `Args`
 * keeps whatever was set before it.
 */
#include "options.h"

#include <cctype>
#include <exception>
#include <stdexcept>
#include <vector>

namespace kovix_engine {

bool Parse(int argc, char** argv, Args* args) {
  std::vector<std::string> a(argv + 1, argv + argc);
  for (size_t i = 0; i < a.size(); ++i) {
    auto value = [&](std::string* out) {
      // Moves `i` onto the consumed value so the loop's `++i` lands on the next option, and fails
      // when the option is the last word.
      if (i + 1 >= a.size()) return false;
      *out = a[++i];
      return true;
    };
    // The whole value is the number: "2048x" is refused, and so is a sign before a size.
    auto number = [&](auto convert, auto* out) {
      std::string v;
      // The standard converters skip leading whitespace, so " 5" would pass without this check;
      // the empty check keeps `v[0]` in range.
      if (!value(&v) || v.empty() || std::isspace(static_cast<unsigned char>(v[0]))) return false;
      try {
        size_t used = 0;
        *out = convert(v, &used);
        return used == v.size();
      } catch (const std::exception&) {
        return false;
      }
    };
    if (a[i] == "--endpoint") {
      if (!value(&args->endpoint)) return false;
    } else if (a[i] == "--resources") {
      if (!value(&args->resources)) return false;
    } else if (a[i] == "--max-message-bytes") {
      auto size = [](const std::string& v, size_t* used) {
        // `stoull` takes a leading minus and wraps it, so "-1" would become a huge size; requiring
        // a first digit refuses it.
        if (!std::isdigit(static_cast<unsigned char>(v[0]))) throw std::invalid_argument(v);
        return std::stoull(v, used);
      };
      if (!number(size, &args->max_message_bytes)) return false;
    } else if (a[i] == "--idle-exit") {
      if (!number([](const std::string& v, size_t* used) { return std::stod(v, used); }, &args->idle_exit)) return false;
      // NaN fails both comparisons and infinity exceeds the limit, so the negated test refuses
      // both.
      if (!(args->idle_exit >= 0 && args->idle_exit <= kMaxIdleExit)) return false;  // NaN and infinities too
    } else if (a[i] == "--ready-fd") {
      if (!number([](const std::string& v, size_t* used) { return std::stoi(v, used); }, &args->ready_fd)) return false;
      if (args->ready_fd < 0) return false;
    } else if (a[i] == "--auto-release") {
      args->auto_release = true;
    } else if (a[i] == "--verbose" || a[i] == "-v") {
      args->verbose = true;
    } else if (i == 0 && (a[i] == "serve" || a[i] == "dump" || a[i] == "release" || a[i] == "ping" ||
                          a[i] == "stop" || a[i] == "keys")) {
      args->command = a[i];
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace kovix_engine
