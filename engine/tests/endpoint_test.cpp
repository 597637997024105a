/*
 * Tests the endpoint helpers. NormalisePath must fold repeated slashes, "." and "..", and anchor
 * relative paths at the working directory, while IpcPath must yield a path only for filesystem ipc
 * endpoints. EndpointLock must refuse a second holder, be released with its first holder, and
 * refuse a lock file owned by another user, naming its path.
 */
#include "endpoint.h"

#include <fcntl.h>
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
  // Both sides are normalised, so the comparison does not depend on how getcwd spells the
  // directory.
  EXPECT_EQ(NormalisePath("./a//b"), NormalisePath(std::string(buf) + "/a/b"));
}

TEST(IpcPath, OnlyFileSocketsHaveOne) {
  EXPECT_EQ(IpcPath("ipc:///run/x.sock"), std::optional<std::string>("/run/x.sock"));
  // An ipc endpoint starting with '@' names no file, so it has no path.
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
  // Destroying the first lock released the file for a new holder.
  EXPECT_TRUE(again.held());
  unlink(path.c_str());
}

TEST(EndpointLock, AnotherUsersLockFileIsRefusedWithItsPath) {
  // Only root can hand a file to another user.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's file";
  std::string path = testing::TempDir() + "/endpoint_test_" + std::to_string(getpid()) + "_other.lock";
  int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  try {
    EndpointLock lock(path);
    ADD_FAILURE() << "locked another user's file";
  } catch (const std::runtime_error& e) {
    // The error message must contain the path followed by the ownership complaint.
    EXPECT_NE(std::string(e.what()).find(path + " belongs to another user"), std::string::npos) << e.what();
  }
  unlink(path.c_str());
}

}  // namespace
}  // namespace kovix_engine
