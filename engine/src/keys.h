// CURVE keys of tcp endpoints: one per-user file (mode 0600) with the engine's and the client's key
// pairs, Z85 text. Whoever holds the file may use the engine; nobody else can connect.
#pragma once

#include <string>

namespace kovix_engine {

struct CurveKeys {
  std::string server_public, server_secret, client_public, client_secret;
};

// $KOVIX_ENGINE_KEYS, else $XDG_CONFIG_HOME/kovix/engine.keys, else ~/.config/kovix/engine.keys.
// kovix.socket.key_file() computes the same.
std::string KeyFilePath();

// Reads `path`; throws std::runtime_error when it is missing, not this user's regular file of mode
// 0600, or lacks a key. `need_server_secret`: the serving side needs the engine's secret key too.
CurveKeys ReadKeys(const std::string& path, bool need_server_secret);

// Makes new key pairs in `path` (its directory 0700 when created, the file 0600) unless the file
// exists. Returns true when it wrote the file. Throws std::runtime_error on failure.
bool MakeKeys(const std::string& path);

}  // namespace kovix_engine
