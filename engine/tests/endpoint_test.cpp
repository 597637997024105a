#include "endpoint.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kovix_engine {
namespace {

TEST(NormalisePath, FoldsOddSpellings) {
  const std::pair<std::string, std::string> cases[] = {
      {"/tmp/kovix-1/engine.sock", "/tmp/kovix-1/engine.sock"},
      {"//tmp//kovix-1/./engine.sock", "/tmp/kovix-1/engine.sock"},
      {"/tmp/x/../kovix-1/engine.sock", "/tmp/kovix-1/engine.sock"},
      {"/tmp/kovix-1/", "/tmp/kovix-1"},
      {"/..", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(NormalisePath(in), out) << in;
}

TEST(NormalisePath, RelativePathsStartAtTheWorkingDirectory) {
  char buf[4096];
  ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
  EXPECT_EQ(NormalisePath("./a//b"), NormalisePath(std::string(buf) + "/a/b"));
}

TEST(IpcPath, OnlyFileSocketsHaveOne) {
  EXPECT_EQ(IpcPath("ipc:///run/x.sock"), std::optional<std::string>("/run/x.sock"));
  EXPECT_EQ(IpcPath("ipc://@abstract"), std::nullopt);
  EXPECT_EQ(IpcPath("tcp://127.0.0.1:5555"), std::nullopt);
}

TEST(EndpointLock, SecondLockOnTheSameFileIsRefused) {
  std::string dir = testing::TempDir();
  std::string path = dir + "/endpoint_test_" + std::to_string(getpid()) + ".lock";
  {
    EndpointLock first(path);
    EXPECT_TRUE(first.held());
    EndpointLock second(path);  // flock locks belong to the open file, so this open is refused too
    EXPECT_FALSE(second.held());
  }
  EndpointLock again(path);  // released with the first
  EXPECT_TRUE(again.held());
  unlink(path.c_str());
}

}  // namespace
}  // namespace kovix_engine
