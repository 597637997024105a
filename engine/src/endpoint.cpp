/*
 * Start-up helpers for the serving endpoint: text handling of ipc socket paths, and an exclusive
 * advisory lock on a file beside the socket. NormalisePath works on text alone, so SameDir falls
 * back to realpath when the texts differ, and ParentDir expects its normalised output.
 * EndpointLock takes the lock in its constructor and gives it up when the destructor closes the
 * descriptor.
 */
#include "endpoint.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace kovix_engine {

std::string NormalisePath(const std::string& path) {
  std::string full = path;
  // An empty or relative path is joined to the working directory, or to "/" when getcwd fails.
  if (full.empty() || full[0] != '/') {
    char buf[PATH_MAX];
    std::string cwd = getcwd(buf, sizeof buf) != nullptr ? buf : "/";
    full = cwd + "/" + full;
  }
  std::vector<std::string> parts;
  size_t start = 0;
  // The loop runs once more with start equal to the size so that the last part is taken:
  // "/a/./b/../c" gives parts a and c, hence "/a/c"; ".." at the root is dropped.
  while (start <= full.size()) {
    size_t end = full.find('/', start);
    if (end == std::string::npos) end = full.size();
    std::string part = full.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

std::optional<std::string> IpcPath(const std::string& endpoint) {
  const std::string prefix = "ipc://";
  if (endpoint.rfind(prefix, 0) != 0) return std::nullopt;
  std::string path = endpoint.substr(prefix.size());
  if (path.empty() || path[0] == '@') return std::nullopt;
  return path;
}

bool SameDir(const std::string& a, const std::string& b) {
  if (NormalisePath(a) == NormalisePath(b)) return true;
  char ra[PATH_MAX];
  char rb[PATH_MAX];
  // realpath fails for a missing directory, so two spellings of a place that does not exist
  // compare unequal.
  return realpath(a.c_str(), ra) != nullptr && realpath(b.c_str(), rb) != nullptr && std::strcmp(ra, rb) == 0;
}

std::string ParentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

EndpointLock::EndpointLock(const std::string& path) {
  // O_NOFOLLOW makes a symbolic link at the lock path fail to open rather than lock its target.
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  int error = errno;
  struct stat st {};
  // Another user's lock file means another user's endpoint (a shared directory): not ours to serve,
  // even where this user could open the file.
  if ((fd_ >= 0 ? fstat(fd_, &st) : lstat(path.c_str(), &st)) == 0 && st.st_uid != geteuid()) {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    throw std::runtime_error("the lock file " + path + " belongs to another user (uid " + std::to_string(st.st_uid) +
                             "), whose endpoint this is: use another endpoint (--endpoint, or KOVIX_ENGINE)");
  }
  if (fd_ < 0) throw std::runtime_error("cannot open the lock file " + path + ": " + std::strerror(error));
  // With LOCK_NB, a lock held elsewhere fails at once with EWOULDBLOCK, leaving held_ false and
  // the file open; other failures close it and throw.
  if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
    held_ = true;
  } else if (errno != EWOULDBLOCK) {
    int error = errno;
    close(fd_);
    fd_ = -1;
    throw std::runtime_error("cannot lock " + path + ": " + std::strerror(error));
  }
}

EndpointLock::~EndpointLock() {
  if (fd_ >= 0) close(fd_);  // closing releases the lock
}

}  // namespace kovix_engine
