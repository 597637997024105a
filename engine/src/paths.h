// Where the engine listens and where it finds its bundled files.
#pragma once

#include <string>

namespace kovix_engine {

// The per-user directory of the default endpoint: $XDG_RUNTIME_DIR/kovix when that variable names an
// absolute directory, else /tmp/kovix-<uid>. The Python side (kovix.socket) computes the same.
std::string RuntimeDir();

// KOVIX_ENGINE when set and non-empty, else ipc://<RuntimeDir()>/engine.sock.
std::string DefaultEndpoint();

// Creates `dir` with mode 0700 when missing, then checks that it is a directory owned by this user and
// closed to everybody else. Throws std::runtime_error otherwise.
void EnsurePrivateDir(const std::string& dir);

// The directory of the running executable ("" when unknown).
std::string ExecutableDir();

// The bundled resources (the directory that holds forms/): <exe>/../share/kovix-engine when it has
// forms/, else <exe> when it has forms/ (build tree); "" when neither.
std::string FindResourcesDir(const std::string& exe_dir);

// A path as the engine reads it: absolute paths unchanged; a relative one taken from `resources` when
// the file exists there, else from the working directory.
std::string ResolveReadPath(const std::string& path, const std::string& resources);

// A path as the engine writes it: absolute unchanged, relative taken from the working directory.
std::string ResolveWritePath(const std::string& path);

}  // namespace kovix_engine
