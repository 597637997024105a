/*
 * Locates, reads and creates the per-user CURVE key file. KeyFilePath takes the path from the
 * environment; ReadKeys opens it without following links, accepts only a regular file of this user
 * with no group or other permission bits, parses "name = value" lines and checks that each needed
 * key is 40 Z85 characters that decode. MakeKeys creates missing directories, writes two fresh key
 * pairs to a temporary file and links it into place, so a file another process made meanwhile is
 * kept and a partly written file never appears at the path.
 */
#include "keys.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zmq.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kovix_engine {
namespace {

std::string Home() {
  const char* home = std::getenv("HOME");
  // $HOME is used only when absolute; then the password database, then "/".
  if (home != nullptr && home[0] == '/') return home;
  const passwd* pw = getpwuid(getuid());
  return pw != nullptr ? pw->pw_dir : "/";
}

std::runtime_error Failure(const std::string& what, const std::string& path) {
  // Reads errno when called, so it is built right after the failing call.
  return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

void MakeDirs(const std::string& dir) {
  // Starting at index 1 skips the leading slash; each prefix is made in turn, then the whole path
  // once find returns npos: "/h/u/.config/kovix" makes four mkdir calls, with EEXIST ignored.
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    std::string part = dir.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) throw Failure("cannot create", part);
    if (slash == std::string::npos) return;
  }
}

}  // namespace

std::string KeyFilePath() {
  const char* configured = std::getenv("KOVIX_ENGINE_KEYS");
  // An empty value counts as unset.
  if (configured != nullptr && configured[0] != '\0') return configured;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  std::string base = config != nullptr && config[0] == '/' ? config : Home() + "/.config";
  return base + "/kovix/engine.keys";
}

CurveKeys ReadKeys(const std::string& path, bool need_server_secret) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) {
      throw std::runtime_error("no CURVE keys at " + path +
                               ": tcp endpoints are served only with authentication; make the keys with "
                               "`kovix-engine keys` (or set KOVIX_ENGINE_KEYS)");
    }
    throw Failure("cannot read the keys", path);
  }
  struct stat st {};
  std::string text;
  // Checked on the open descriptor, so the file checked is the file read; (mode & 077) == 0 lets
  // 0600, 0400 and 0700 pass.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  } else {
    close(fd);
    throw std::runtime_error("refusing the keys " + path + ": it must be a file of this user with mode 0600");
  }
  close(fd);
  std::map<std::string, std::string> values;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    size_t eq = line.find('=');
    // Comment lines, lines without '=' and empty lines are skipped; a name given twice keeps its
    // last value.
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    auto trim = [](std::string s) {
      s.erase(0, s.find_first_not_of(" \t\r"));
      // An all-blank value trims to an empty string.
      s.erase(s.find_last_not_of(" \t\r") + 1);
      return s;
    };
    values[trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
  }
  // operator[] yields an empty string for a name the file lacks, which the checks below refuse.
  CurveKeys keys{values["server-public"], values["server-secret"], values["client-public"],
                 values["client-secret"]};
  std::vector<std::pair<const char*, const std::string*>> needed = {
      {"server-public", &keys.server_public}, {"client-public", &keys.client_public},
      {"client-secret", &keys.client_secret}};
  // The server secret is checked only for the serving side.
  if (need_server_secret) needed.emplace_back("server-secret", &keys.server_secret);
  for (const auto& [name, key] : needed) {
    if (key->empty()) throw std::runtime_error("the key file " + path + " lacks " + name);
    uint8_t decoded[32];
    // Z85 writes 32 bytes as 40 characters; the size is checked first so the decoder sees exactly
    // 40.
    if (key->size() != 40 || zmq_z85_decode(decoded, key->c_str()) == nullptr) {
      throw std::runtime_error("the key file " + path + " holds a malformed " + name +
                               ": expected 40 characters of Z85 text (as `kovix-engine keys` writes them)");
    }
  }
  return keys;
}

bool MakeKeys(const std::string& path) {
  struct stat st {};
  // Any entry at the path, even a dangling symbolic link, counts as existing, and nothing is
  // written.
  if (lstat(path.c_str(), &st) == 0) return false;
  MakeDirs(path.substr(0, path.find_last_of('/')));
  // 40 characters plus the terminating NUL that zmq_curve_keypair writes.
  char server_public[41], server_secret[41], client_public[41], client_secret[41];
  if (zmq_curve_keypair(server_public, server_secret) != 0 || zmq_curve_keypair(client_public, client_secret) != 0) {
    throw std::runtime_error("this libzmq cannot make CURVE keys");
  }
  std::string text = std::string("# kovix-engine CURVE keys. Keep this file private (mode 0600); copy it to\n") +
                     "# the machines whose scripts may use the engine.\n" +
                     "server-public = " + server_public + "\nserver-secret = " + server_secret +
                     "\nclient-public = " + client_public + "\nclient-secret = " + client_secret + "\n";
  // The process id in the name keeps concurrent makers apart, and O_EXCL refuses a temporary file
  // that exists.
  std::string temp = path + ".tmp" + std::to_string(getpid());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw Failure("cannot write", temp);
  // A short write or failed fsync counts as failure; fsync puts the contents on disk before the
  // file gets its name.
  bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  close(fd);
  // link() keeps a file that another process made meanwhile.
  int linked = written ? link(temp.c_str(), path.c_str()) : -1;
  // errno from link is kept before unlink can change it.
  int error = errno;
  unlink(temp.c_str());
  if (!written || (linked != 0 && error != EEXIST)) {
    errno = error;
    throw Failure("cannot write", path);
  }
  // false when another process made the file between lstat and link (EEXIST).
  return linked == 0;
}

}  // namespace kovix_engine
