// kovix-engine: a headless stand-in for the visualisation engine.
//
//   kovix-engine [serve] [--endpoint ADDR] [--auto-release] [--resources DIR] [--max-message-bytes N] [--verbose]
//   kovix-engine dump [--endpoint ADDR]      print the scene of the running engine as JSON
//   kovix-engine release [--endpoint ADDR]   let every held debug send go on
//   kovix-engine ping [--endpoint ADDR]      exit 0 when an engine answers

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "engine.h"
#include "kovix/proto/engine.pb.h"
#include "log.h"
#include "paths.h"

namespace kx = kovix_engine;

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

constexpr const char* kUsage =
    "usage: kovix-engine [serve|dump|release|ping] [--endpoint ADDR] [--auto-release] [--resources DIR]\n"
    "                    [--max-message-bytes N] [--verbose]\n"
    "  serve    keep the scene and answer clients (default)\n"
    "  dump     print the scene of the running engine as JSON\n"
    "  release  let every debug send held by the running engine go on\n"
    "  ping     exit 0 when an engine answers at the endpoint\n"
    "The endpoint is --endpoint, else $KOVIX_ENGINE, else ipc://<runtime dir>/engine.sock.\n";

struct Args {
  std::string command = "serve";
  std::string endpoint;
  std::string resources;
  bool auto_release = false;
  bool verbose = false;
  size_t max_message_bytes = 256u << 20;
};

bool Parse(int argc, char** argv, Args* args) {
  std::vector<std::string> a(argv + 1, argv + argc);
  for (size_t i = 0; i < a.size(); ++i) {
    auto value = [&](std::string* out) {
      if (i + 1 >= a.size()) return false;
      *out = a[++i];
      return true;
    };
    if (a[i] == "--endpoint") {
      if (!value(&args->endpoint)) return false;
    } else if (a[i] == "--resources") {
      if (!value(&args->resources)) return false;
    } else if (a[i] == "--max-message-bytes") {
      std::string v;
      if (!value(&v)) return false;
      try {
        args->max_message_bytes = std::stoull(v);
      } catch (const std::exception&) {
        return false;
      }
    } else if (a[i] == "--auto-release") {
      args->auto_release = true;
    } else if (a[i] == "--verbose" || a[i] == "-v") {
      args->verbose = true;
    } else if (i == 0 && (a[i] == "serve" || a[i] == "dump" || a[i] == "release" || a[i] == "ping")) {
      args->command = a[i];
    } else {
      return false;
    }
  }
  return true;
}

// Sends one control request to a running engine; false when none answers within `timeout_ms`.
bool AskEngine(zmq::context_t& ctx, const std::string& endpoint, kovix::Control::Command command, int timeout_ms,
               kovix::Reply* reply) {
  zmq::socket_t sock(ctx, zmq::socket_type::dealer);
  sock.set(zmq::sockopt::linger, 0);
  sock.set(zmq::sockopt::immediate, 1);
  sock.set(zmq::sockopt::sndtimeo, timeout_ms);
  sock.connect(endpoint);
  kovix::Control control;
  control.set_command(command);
  std::string body = control.SerializeAsString();
  if (!sock.send(zmq::buffer(std::string(kx::kControlFrame)), zmq::send_flags::sndmore)) return false;
  if (!sock.send(zmq::buffer(body), zmq::send_flags::none)) return false;
  zmq::pollitem_t item{sock.handle(), 0, ZMQ_POLLIN, 0};
  if (zmq::poll(&item, 1, std::chrono::milliseconds(timeout_ms)) <= 0) return false;
  zmq::message_t msg;
  if (!sock.recv(msg, zmq::recv_flags::none)) return false;
  return reply->ParseFromArray(msg.data(), static_cast<int>(msg.size()));
}

int RunClient(const Args& args, const std::string& endpoint) {
  zmq::context_t ctx;
  kovix::Control::Command command = args.command == "dump"      ? kovix::Control::DUMP
                                    : args.command == "release" ? kovix::Control::RELEASE
                                                                : kovix::Control::PING;
  kovix::Reply reply;
  if (!AskEngine(ctx, endpoint, command, 5000, &reply)) {
    std::cerr << "kovix-engine: no engine answers at " << endpoint << " (start one with: kovix-engine)\n";
    return 1;
  }
  if (!reply.error().empty()) {
    std::cerr << "kovix-engine: " << reply.error() << "\n";
    return 1;
  }
  if (command == kovix::Control::DUMP) std::cout << reply.dump() << std::endl;
  if (command == kovix::Control::RELEASE) std::cout << "released " << reply.released() << std::endl;
  return 0;
}

void Send(zmq::socket_t& sock, const kx::Outgoing& msg) {
  try {
    sock.send(zmq::buffer(msg.peer), zmq::send_flags::sndmore);
    sock.send(zmq::buffer(msg.body), zmq::send_flags::none);
  } catch (const zmq::error_t& e) {
    kx::Log(kx::Level::kWarning, std::string("cannot answer a client that went away: ") + e.what());
  }
}

int Serve(const Args& args, const std::string& endpoint) {
  kx::Options options;
  options.resources = args.resources.empty() ? kx::FindResourcesDir(kx::ExecutableDir()) : args.resources;
  options.auto_release = args.auto_release;
  options.max_message_bytes = args.max_message_bytes;

  // ZeroMQ's own threads inherit a mask without SIGINT/SIGTERM, so those signals reach the poll loop.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  zmq::context_t ctx;
  if (endpoint.rfind("ipc://", 0) == 0 && endpoint == "ipc://" + kx::RuntimeDir() + "/engine.sock") {
    kx::EnsurePrivateDir(kx::RuntimeDir());
  }
  {
    // Binding an ipc endpoint takes its path over, so look for a live engine first.
    kovix::Reply reply;
    if (AskEngine(ctx, endpoint, kovix::Control::PING, 300, &reply)) {
      std::cerr << "kovix-engine: an engine already serves " << endpoint << "\n";
      return 1;
    }
  }
  zmq::socket_t sock(ctx, zmq::socket_type::router);
  sock.set(zmq::sockopt::linger, 2000);
  sock.set(zmq::sockopt::router_mandatory, 1);
  sock.bind(endpoint);
  kx::Log(kx::Level::kInfo, "serving " + endpoint + (options.resources.empty() ? "" : ", resources " + options.resources));

  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);

  kx::Engine engine(options);
  bool watch_stdin = !options.auto_release;
  std::string line_buf;
  while (!g_stop && !engine.closing()) {
    zmq::pollitem_t items[2] = {{sock.handle(), 0, ZMQ_POLLIN, 0}, {nullptr, STDIN_FILENO, ZMQ_POLLIN, 0}};
    try {
      zmq::poll(items, watch_stdin ? 2 : 1, std::chrono::milliseconds(500));
    } catch (const zmq::error_t& e) {
      if (e.num() == EINTR) continue;
      throw;
    }
    if (watch_stdin && (items[1].revents & (ZMQ_POLLIN | ZMQ_POLLERR))) {
      char buf[256];
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) {
        watch_stdin = false;  // no more lines to come
      } else if (std::string(buf, static_cast<size_t>(n)).find('\n') != std::string::npos) {
        for (const auto& out : engine.ReleaseAll()) Send(sock, out);
      }
    }
    if (!(items[0].revents & ZMQ_POLLIN)) continue;
    std::vector<zmq::message_t> frames;
    if (!zmq::recv_multipart(sock, std::back_inserter(frames))) continue;
    if (frames.empty()) continue;
    std::string peer = frames[0].to_string();
    std::vector<std::string_view> body;
    for (size_t i = 1; i < frames.size(); ++i) body.push_back(frames[i].to_string_view());
    for (const auto& out : engine.Handle(peer, body)) Send(sock, out);
  }
  for (const auto& out : engine.ReleaseAll()) Send(sock, out);
  kx::Log(kx::Level::kInfo, engine.closing() ? "closed by the client" : "stopped by a signal");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  if (!Parse(argc, argv, &args)) {
    std::cerr << kUsage;
    return 2;
  }
  kx::SetVerbose(args.verbose);
  std::string endpoint = args.endpoint.empty() ? kx::DefaultEndpoint() : args.endpoint;
  try {
    if (args.command == "serve") return Serve(args, endpoint);
    return RunClient(args, endpoint);
  } catch (const std::exception& e) {
    std::cerr << "kovix-engine: " << e.what() << "\n";
    return 1;
  }
}
