/*
 * Works out where the engine's socket lives and where its files are read and written. The endpoint
 * comes from KOVIX_ENGINE, else from a socket under the runtime directory, which is used only when
 * absolute and a directory, else a per-uid /tmp directory. EnsurePrivateDir refuses a directory
 * that is not owned by the user or is open to others. Relative read paths prefer the resources
 * directory, else the current directory; write paths use only the current directory.
 */
#include "paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kovix_engine {
namespace {

bool IsDir(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

std::string Join(const std::string& dir, const std::string& name) {
  // Join("/run", "x") and Join("/run/", "x") both give "/run/x"; an empty dir gives the bare name.
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string Cwd() {
  char buf[PATH_MAX];
  // On failure "." keeps the joined path relative rather than empty.
  if (getcwd(buf, sizeof buf) == nullptr) return ".";
  return buf;
}

}  // namespace

std::string RuntimeDir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/' && IsDir(xdg)) return Join(xdg, "kovix");
  return "/tmp/kovix-" + std::to_string(getuid());
}

std::string DefaultEndpoint() {
  const char* env = std::getenv("KOVIX_ENGINE");
  if (env != nullptr && env[0] != '\0') return env;
  return "ipc://" + Join(RuntimeDir(), "engine.sock");
}

void EnsurePrivateDir(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    throw std::runtime_error("cannot create " + dir + ": " + std::strerror(errno));
  }
  struct stat st {};
  // `lstat` does not follow a symlink, so a link at `dir` fails the directory test.
  if (lstat(dir.c_str(), &st) != 0) throw std::runtime_error("cannot read " + dir + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) throw std::runtime_error(dir + " is not a directory");
  if (st.st_uid != getuid()) throw std::runtime_error(dir + " belongs to another user");
  // 077 selects the group and other permission bits; any one set refuses the directory.
  if ((st.st_mode & 077) != 0) throw std::runtime_error(dir + " is open to other users (mode must be 0700)");
}

std::string ExecutableDir() {
  char buf[PATH_MAX];
  // `readlink` writes no terminator, so the string is built from `n`; "/usr/bin/kovix-engine"
  // yields "/usr/bin".
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string exe(buf, static_cast<size_t>(n));
  return exe.substr(0, exe.find_last_of('/'));
}

std::string FindResourcesDir(const std::string& exe_dir) {
  if (exe_dir.empty()) return "";
  std::string installed = Join(exe_dir, "../share/kovix-engine");
  // For an executable in "/usr/bin", "/usr/bin/../share/kovix-engine" wins if it holds "forms";
  // next comes a "forms" beside the executable.
  if (IsDir(Join(installed, "forms"))) return installed;
  if (IsDir(Join(exe_dir, "forms"))) return exe_dir;
  return "";
}

std::string ResolveReadPath(const std::string& path, const std::string& resources) {
  // Empty and absolute paths come back unchanged.
  if (path.empty() || path[0] == '/') return path;
  if (!resources.empty()) {
    std::string bundled = Join(resources, path);
    if (Exists(bundled)) return bundled;
  }
  return Join(Cwd(), path);
}

std::string ResolveWritePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  return Join(Cwd(), path);
}

}  // namespace kovix_engine
