// The command line of kovix-engine.
#pragma once

#include <cstddef>
#include <string>

namespace kovix_engine {

// The longest idle limit the command line takes, in seconds (about 31 years).
constexpr double kMaxIdleExit = 1e9;

struct Args {
  std::string command = "serve";
  std::string endpoint;
  std::string resources;
  bool auto_release = false;
  bool verbose = false;
  size_t max_message_bytes = 256u << 20;
  double idle_exit = -1;  // seconds; negative: serve until stopped
  int ready_fd = -1;      // gets "ready" once the endpoint is bound, then is closed; negative: none
};

// Reads the command line (argv[0] is the program); false when it is none the engine takes: an unknown
// word, an option without its value, a number that is not one whole or lies outside its range.
bool Parse(int argc, char** argv, Args* args);

}  // namespace kovix_engine
