/*
 * Checks that Parse refuses numeric option values outside their range and accepts the edge values.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovix_engine {
namespace {

// Prepends a program name as argv[0]. The argv pointers point into words, which lives until Parse
// returns.
bool ParseLine(std::vector<std::string> words, Args* args) {
  words.insert(words.begin(), "kovix-engine");
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  return Parse(static_cast<int>(argv.size()), argv.data(), args);
}

// A whole number that its option cannot take is refused like any other bad value: nothing is served.
TEST(OptionsTest, NumbersOutsideTheirRangeAreRefusedAndItsEdgesTaken) {
  const std::vector<std::vector<std::string>> refused = {
      {"--ready-fd", "-1"},       {"--ready-fd", "-7"},    {"--idle-exit", "inf"},
      {"--idle-exit", "infinity"}, {"--idle-exit", "1e300"}, {"--idle-exit", "1.0000001e9"},
  };
  for (const auto& line : refused) {
    Args args;
    EXPECT_FALSE(ParseLine(line, &args)) << line[0] << " " << line[1];
  }
  // Zero is accepted for both options, and 1e9 is accepted as kMaxIdleExit while 1.0000001e9 is
  // refused. args is reused, so the second parse sets only idle_exit.
  Args args;
  ASSERT_TRUE(ParseLine({"--ready-fd", "0", "--idle-exit", "0"}, &args));
  EXPECT_EQ(args.ready_fd, 0);
  EXPECT_EQ(args.idle_exit, 0.0);
  ASSERT_TRUE(ParseLine({"--idle-exit", "1e9"}, &args));
  EXPECT_EQ(args.idle_exit, kMaxIdleExit);
}

}  // namespace
}  // namespace kovix_engine
