// The engine's request handling alone, in-process (no transport, no client):
//
//   kovix_engine_bench FILE [ROUNDS]
//
// FILE holds requests, each a 4-byte little-endian length and that many bytes (one envelope). Each
// round hands every request to a fresh Engine::Handle; the baseline, in the same run, only parses the
// same bytes as a kovix.Kobj (the least any receiver does). Prints "handle <seconds> parse <seconds>"
// for all rounds.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "engine.h"
#include "kovix/proto/engine.pb.h"

namespace kx = kovix_engine;

namespace {

std::vector<std::string> ReadRequests(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> out;
  unsigned char head[4];
  while (in.read(reinterpret_cast<char*>(head), 4)) {
    uint32_t n = head[0] | head[1] << 8 | head[2] << 16 | static_cast<uint32_t>(head[3]) << 24;
    std::string body(n, '\0');
    if (!in.read(body.data(), n)) break;
    out.push_back(std::move(body));
  }
  return out;
}

template <typename F>
double Seconds(F&& f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: kovix_engine_bench FILE [ROUNDS]\n";
    return 2;
  }
  std::vector<std::string> requests = ReadRequests(argv[1]);
  int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  if (requests.empty()) {
    std::cerr << "kovix_engine_bench: no requests in " << argv[1] << "\n";
    return 1;
  }
  size_t refused = 0;
  double handle = Seconds([&] {
    for (int r = 0; r < rounds; ++r) {
      kx::Engine engine(kx::Options{});
      for (const std::string& body : requests) {
        auto out = engine.Handle("bench", {body});
        kovix::Reply reply;
        if (!out[0].body.empty() && reply.ParseFromString(out[0].body) && !reply.error().empty()) ++refused;
      }
    }
  });
  size_t parsed = 0;
  double parse = Seconds([&] {
    for (int r = 0; r < rounds; ++r) {
      for (const std::string& body : requests) {
        kovix::Kobj kobj;
        parsed += kobj.ParseFromString(body) ? 1 : 0;
      }
    }
  });
  if (refused > 0) {
    std::cerr << "kovix_engine_bench: the engine refused " << refused << " request(s)\n";
    return 1;
  }
  std::cout << "handle " << handle / rounds << " parse " << parse / rounds << " parsed " << parsed << std::endl;
  return 0;
}
