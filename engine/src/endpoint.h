// Start-up checks of the serving endpoint: which path an ipc endpoint uses, whether it lies in the
// private runtime directory, and the lock that lets one engine serve it.
#pragma once

#include <optional>
#include <string>

namespace kovix_engine {

// `path` made absolute (from the working directory) with "//", "/./" and "dir/.." folded away.
// Symbolic links are not followed.
std::string NormalisePath(const std::string& path);

// The socket file of an ipc endpoint ("ipc://PATH"); nothing for other transports and for abstract
// names ("ipc://@name").
std::optional<std::string> IpcPath(const std::string& endpoint);

// True when `a` and `b` name the same directory: equal once normalised, or resolving to the same
// place when both exist.
bool SameDir(const std::string& a, const std::string& b);

// The parent directory of a normalised absolute path.
std::string ParentDir(const std::string& path);

// An exclusive lock on a file, held until the object is gone (or the process ends).
class EndpointLock {
 public:
  // Creates `path` (mode 0600) when missing and tries to lock it. Throws std::runtime_error when the
  // file cannot be opened or belongs to another user; held() is false when another process holds the
  // lock.
  explicit EndpointLock(const std::string& path);
  ~EndpointLock();
  EndpointLock(const EndpointLock&) = delete;
  EndpointLock& operator=(const EndpointLock&) = delete;

  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace kovix_engine
