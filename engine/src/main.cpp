// kovix-engine: a headless stand-in for the visualisation engine.
//
//   kovix-engine [serve] [--endpoint ADDR] [--auto-release] [--idle-exit SECONDS] [--ready-fd N]
//                [--resources DIR] [--max-message-bytes N] [--verbose]
//   kovix-engine dump [--endpoint ADDR]      print the scene of the running engine as JSON
//   kovix-engine release [--endpoint ADDR]   let every held debug send go on
//   kovix-engine ping [--endpoint ADDR]      exit 0 when an engine answers
//   kovix-engine stop [--endpoint ADDR]      stop the running engine
//   kovix-engine keys                        make the CURVE keys of tcp endpoints

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "endpoint.h"
#include "engine.h"
#include "keys.h"
#include "kovix/proto/engine.pb.h"
#include "log.h"
#include "options.h"
#include "paths.h"

namespace kx = kovix_engine;

namespace {

volatile std::sig_atomic_t g_stop = 0;
constexpr int kMaxBatch = 256;  // messages handled per poll, so that stdin and signals are still seen
constexpr size_t kAnswerBatch = 32;  // answers sent together; more wait no longer than this many requests
void OnSignal(int) { g_stop = 1; }

// Exit code of `serve` when another engine holds the endpoint.
constexpr int kBusyExit = 3;
// The smallest message limit: the engine's own requests (a ping, a lifetime request) must fit.
constexpr size_t kMinMessageBytes = 1024;
// An engine with an idle limit waits this long for its first client, however short the limit: the
// script that started it connects only once it is ready.
constexpr std::chrono::seconds kFirstClientWait(15);

constexpr const char* kUsage =
    "usage: kovix-engine [serve|dump|release|ping|stop|keys] [--endpoint ADDR] [--auto-release]\n"
    "                    [--idle-exit SECONDS] [--ready-fd N] [--resources DIR] [--max-message-bytes N]\n"
    "                    [--verbose]\n"
    "  serve    keep the scene and answer clients (default)\n"
    "  dump     print the scene of the running engine as JSON\n"
    "  release  let every debug send held by the running engine go on\n"
    "  ping     exit 0 when an engine answers at the endpoint\n"
    "  stop     stop the running engine\n"
    "  keys     make the CURVE keys that tcp endpoints need (kept when they exist)\n"
    "The endpoint is --endpoint, else $KOVIX_ENGINE, else ipc://<runtime dir>/engine.sock.\n"
    "--idle-exit SECONDS: stop once no client has been connected for that long (clients may ask for longer;\n"
    "  the first client is awaited at least 15 s).\n"
    "--ready-fd N: write \"ready\" to file descriptor N once serving, then close it.\n"
    "Keys: $KOVIX_ENGINE_KEYS, else $XDG_CONFIG_HOME/kovix/engine.keys (~/.config/kovix/engine.keys).\n";

bool IsTcp(const std::string& endpoint) { return endpoint.rfind("tcp://", 0) == 0; }

void SetKey(zmq::socket_t& sock, int option, const std::string& z85) {
  if (zmq_setsockopt(sock.handle(), option, z85.data(), z85.size()) != 0) throw zmq::error_t();
}

// Sends one request (its frames) to a running engine; false when none answers within `timeout_ms`.
bool AskEngine(zmq::context_t& ctx, const std::string& endpoint, const std::vector<std::string>& frames,
               int timeout_ms, kovix::Reply* reply) {
  zmq::socket_t sock(ctx, zmq::socket_type::dealer);
  // No `immediate`: with it, an answer that arrives just before the engine closes (stop) is dropped
  // together with the connection.
  sock.set(zmq::sockopt::linger, 0);
  sock.set(zmq::sockopt::sndtimeo, timeout_ms);
  if (IsTcp(endpoint)) {
    kx::CurveKeys keys = kx::ReadKeys(kx::KeyFilePath(), false);
    SetKey(sock, ZMQ_CURVE_SERVERKEY, keys.server_public);
    SetKey(sock, ZMQ_CURVE_PUBLICKEY, keys.client_public);
    SetKey(sock, ZMQ_CURVE_SECRETKEY, keys.client_secret);
  }
  sock.connect(endpoint);
  for (size_t i = 0; i < frames.size(); ++i) {
    auto flags = i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
    if (!sock.send(zmq::buffer(frames[i]), flags)) return false;
  }
  zmq::pollitem_t item{sock.handle(), 0, ZMQ_POLLIN, 0};
  if (zmq::poll(&item, 1, std::chrono::milliseconds(timeout_ms)) <= 0) return false;
  zmq::message_t msg;
  if (!sock.recv(msg, zmq::recv_flags::none)) return false;
  return reply->ParseFromArray(msg.data(), static_cast<int>(msg.size()));
}

int MakeKeyFile() {
  std::string path = kx::KeyFilePath();
  if (kx::MakeKeys(path)) {
    std::cout << "made keys in " << path << std::endl;
  } else {
    kx::ReadKeys(path, false);  // an existing file must be usable
    std::cout << "keys already in " << path << std::endl;
  }
  return 0;
}

int RunClient(const kx::Args& args, const std::string& endpoint) {
  if (args.command == "keys") return MakeKeyFile();
  zmq::context_t ctx;
  std::vector<std::string> frames;
  if (args.command == "stop") {
    kovix::Kobj shut;
    shut.set_type("ShutView");
    shut.mutable_shutview()->set_close(true);
    frames = {shut.SerializeAsString()};
  } else {
    kovix::Control control;
    control.set_command(args.command == "dump"      ? kovix::Control::DUMP
                        : args.command == "release" ? kovix::Control::RELEASE
                                                    : kovix::Control::PING);
    frames = {kx::kControlFrame, control.SerializeAsString()};
  }
  kovix::Reply reply;
  if (!AskEngine(ctx, endpoint, frames, 5000, &reply)) {
    std::cerr << "kovix-engine: no engine answers at " << endpoint << " (start one with: kovix-engine)\n";
    return 1;
  }
  if (!reply.error().empty()) {
    std::cerr << "kovix-engine: " << reply.error() << "\n";
    return 1;
  }
  if (args.command == "dump") std::cout << reply.dump() << std::endl;
  if (args.command == "release") std::cout << "released " << reply.released() << std::endl;
  return 0;
}

// Answers per client that may always wait unread in the engine; a client that leaves more unread may get
// no more answers until it reads (a pipelining client keeps fewer in flight: its window).
constexpr int kAnswerQueue = 1000;
// The transport's high-water mark for them. ZeroMQ's sending side counts as unread every answer its I/O
// thread has not yet reported taking, and that thread reports only at each multiple of half the mark: up
// to half a mark of answers already taken may still count. Twice the queue keeps kAnswerQueue of room.
constexpr int kAnswerMark = 2 * kAnswerQueue + 2;
// Requests per client taken in before the transport stops reading from it.
constexpr int kRequestQueue = 1000;

// Sends never wait: an answer to a client whose queue is full is dropped (logged once until it reads
// again), so one client that does not read cannot stall the others.
class Sender {
 public:
  explicit Sender(zmq::socket_t& sock) : sock_(sock) {}

  void operator()(const kx::Outgoing& msg) {
    try {
      // The routing frame is where a full queue shows (EAGAIN); the body then never waits. The I/O
      // thread's reports of what it took may still wait unread by this socket: read them, look again.
      if (!Route(msg.peer) && !(ReadReports() && Route(msg.peer))) {
        if (stalled_.insert(msg.peer).second) {
          kx::Log(kx::Level::kWarning, "a client does not read its answers; dropping them until it does");
        }
        return;
      }
      sock_.send(zmq::buffer(msg.body), zmq::send_flags::dontwait);
      stalled_.erase(msg.peer);
    } catch (const zmq::error_t& e) {
      stalled_.erase(msg.peer);
      kx::Log(kx::Level::kWarning, std::string("cannot answer a client that went away: ") + e.what());
    }
  }

 private:
  bool Route(const std::string& peer) {
    return sock_.send(zmq::buffer(peer), zmq::send_flags::sndmore | zmq::send_flags::dontwait).has_value();
  }
  // Asking for the socket's events makes ZeroMQ handle the commands its threads sent it.
  bool ReadReports() {
    try {
      (void)sock_.get(zmq::sockopt::events);
      return true;
    } catch (const zmq::error_t&) {  // interrupted: the queue counts as full
      return false;
    }
  }

  zmq::socket_t& sock_;
  std::set<std::string> stalled_;
};

// The transport cuts (without buffering it) a frame this large: twice the engine's limit and at least
// 16 MiB above it, so that a message a little too large still gets its error answer.
int64_t TransportCap(size_t limit) {
  constexpr uint64_t kMargin = 16u << 20;
  uint64_t l = limit;
  uint64_t cap = l + std::max(l, kMargin);
  if (cap < l || cap > static_cast<uint64_t>(INT64_MAX)) return -1;  // no cap
  return static_cast<int64_t>(cap);
}

// Answers one authentication request of a tcp client: only the client key of the key file passes.
void AnswerZap(zmq::socket_t& zap, const kx::CurveKeys& keys) {
  std::vector<zmq::message_t> request;
  if (!zmq::recv_multipart(zap, std::back_inserter(request), zmq::recv_flags::dontwait)) return;
  // version, request id, domain, address, routing id, mechanism, credentials
  bool ok = false;
  if (request.size() >= 7 && request[5].to_string_view() == "CURVE" && request[6].size() == 32) {
    char z85[41];
    ok = zmq_z85_encode(z85, request[6].data<uint8_t>(), 32) != nullptr && keys.client_public == z85;
  }
  if (!ok) {
    kx::Log(kx::Level::kWarning, "refused a client without the engine's key" +
                                     (request.size() > 3 ? " from " + request[3].to_string() : std::string()));
  }
  std::vector<std::string> answer = {"1.0", request.size() > 1 ? request[1].to_string() : "",
                                     ok ? "200" : "400", ok ? "OK" : "unknown client key", "", ""};
  for (size_t i = 0; i < answer.size(); ++i) {
    zap.send(zmq::buffer(answer[i]), i + 1 < answer.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
  }
}

// Counts the connected clients from the serving socket's monitor events, and logs the clients whose
// handshake failed before the authentication handler saw them (on tcp, a client with other keys: its
// hello cannot be read with the engine's key). Refusals by that handler are logged by AnswerZap.
void WatchClients(zmq::socket_t& monitor, bool curve, int* clients) {
  zmq::message_t event;
  while (monitor.recv(event, zmq::recv_flags::dontwait)) {
    zmq::message_t address;
    (void)monitor.recv(address, zmq::recv_flags::none);
    uint16_t id = 0;
    uint32_t value = 0;
    if (event.size() >= sizeof id + sizeof value) {
      std::memcpy(&id, event.data(), sizeof id);
      std::memcpy(&value, event.data<char>() + sizeof id, sizeof value);
    }
    if (id == ZMQ_EVENT_ACCEPTED) ++*clients;
    if (id == ZMQ_EVENT_DISCONNECTED && *clients > 0) --*clients;
    if (id == ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL || id == ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL) {
      char detail[48];
      if (id == ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL) {
        std::snprintf(detail, sizeof detail, " (protocol error %#x)", value);
      } else {
        std::snprintf(detail, sizeof detail, " (%s)", std::strerror(static_cast<int>(value)));
      }
      kx::Log(kx::Level::kWarning, "refused a client on " + address.to_string() + ": its handshake failed" +
                                       detail + (curve ? "; it does not hold the engine's keys" : ""));
    }
  }
}

int Serve(const kx::Args& args, const std::string& endpoint) {
  // Large messages come one after another: keep freed memory for the next one instead of handing it
  // back to the system and faulting it in again (that cost more than parsing them).
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  kx::Options options;
  options.resources = args.resources.empty() ? kx::FindResourcesDir(kx::ExecutableDir()) : args.resources;
  options.auto_release = args.auto_release;
  options.max_message_bytes = args.max_message_bytes;
  options.idle_exit = args.idle_exit;

  const bool tcp = IsTcp(endpoint);
  if (!tcp && endpoint.rfind("ipc://", 0) != 0) {
    std::cerr << "kovix-engine: serves ipc:// and tcp:// endpoints only, not " << endpoint << "\n";
    return 2;
  }
  // One engine per endpoint: an ipc path is taken over by whoever binds it last, so the engine locks
  // a file beside it first (a tcp port is exclusive by itself).
  std::unique_ptr<kx::EndpointLock> lock;
  if (auto ipc = kx::IpcPath(endpoint)) {
    std::string path = kx::NormalisePath(*ipc);
    if (kx::SameDir(kx::ParentDir(path), kx::RuntimeDir())) kx::EnsurePrivateDir(kx::RuntimeDir());
    lock = std::make_unique<kx::EndpointLock>(path + ".lock");
    if (!lock->held()) {
      std::cerr << "kovix-engine: another engine serves " << endpoint << " (it holds " << path << ".lock)\n";
      return kBusyExit;
    }
  }
  std::optional<kx::CurveKeys> keys;
  if (tcp) keys = kx::ReadKeys(kx::KeyFilePath(), true);

  // ZeroMQ's own threads inherit a mask without SIGINT/SIGTERM, so those signals reach the poll loop.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  zmq::context_t ctx;
  std::optional<zmq::socket_t> zap;
  if (keys) {
    zap.emplace(ctx, zmq::socket_type::rep);
    zap->set(zmq::sockopt::linger, 0);
    zap->bind("inproc://zeromq.zap.01");
  }
  zmq::socket_t sock(ctx, zmq::socket_type::router);
  sock.set(zmq::sockopt::linger, 2000);
  sock.set(zmq::sockopt::router_mandatory, 1);
  sock.set(zmq::sockopt::sndhwm, kAnswerMark);
  sock.set(zmq::sockopt::rcvhwm, kRequestQueue);
  sock.set(zmq::sockopt::maxmsgsize, TransportCap(options.max_message_bytes));
  if (keys) {
    sock.set(zmq::sockopt::curve_server, 1);
    SetKey(sock, ZMQ_CURVE_SECRETKEY, keys->server_secret);
    sock.set(zmq::sockopt::zap_domain, "kovix");
  }
  // Watched for the idle limit (clients may lengthen it, never set one) and, on tcp, for refused clients.
  std::optional<zmq::socket_t> monitor;
  if (args.idle_exit >= 0 || keys.has_value()) {
    const char* address = "inproc://kovix-engine.monitor";
    int events = ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                 ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL;
    if (zmq_socket_monitor(sock.handle(), address, events) != 0) {
      throw zmq::error_t();
    }
    monitor.emplace(ctx, zmq::socket_type::pair);
    monitor->set(zmq::sockopt::linger, 0);
    monitor->connect(address);
  }
  // The ipc socket file is made by bind: only this user may connect to it.
  mode_t old_mask = umask(077);
  try {
    sock.bind(endpoint);
  } catch (const zmq::error_t& e) {
    umask(old_mask);
    std::cerr << "kovix-engine: cannot serve " << endpoint << ": " << e.what() << "\n";
    return e.num() == EADDRINUSE ? kBusyExit : 1;
  }
  umask(old_mask);
  if (args.ready_fd >= 0) {
    // Tells the launcher that this engine, not another one, serves the endpoint. A launcher that has
    // gone (EPIPE: SIGPIPE is ignored) leaves the engine serving the others.
    if (write(args.ready_fd, "ready\n", 6) != 6) kx::Log(kx::Level::kWarning, "cannot report readiness");
    close(args.ready_fd);
  }
  kx::Log(kx::Level::kInfo, "serving " + endpoint + (keys ? " (CURVE)" : "") +
                                (options.resources.empty() ? "" : ", resources " + options.resources));

  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);

  kx::Engine engine(options);
  Sender send(sock);
  bool watch_stdin = !options.auto_release;
  int clients = 0;
  bool served = false;  // a client has connected
  const auto started = std::chrono::steady_clock::now();
  auto idle_since = started;
  long wait_ms = args.idle_exit >= 0 ? static_cast<long>(std::clamp(args.idle_exit * 500, 10.0, 500.0)) : 500L;
  // The poll set changes only when standard input closes: built once, not per round.
  std::vector<zmq::pollitem_t> items;
  size_t stdin_at = 0, zap_at = 0, monitor_at = 0;  // 0: not polled
  auto poll_set = [&] {
    items.assign(1, {sock.handle(), 0, ZMQ_POLLIN, 0});
    stdin_at = zap_at = monitor_at = 0;
    if (watch_stdin) {
      stdin_at = items.size();
      items.push_back({nullptr, STDIN_FILENO, ZMQ_POLLIN, 0});
    }
    if (zap) {
      zap_at = items.size();
      items.push_back({zap->handle(), 0, ZMQ_POLLIN, 0});
    }
    if (monitor) {
      monitor_at = items.size();
      items.push_back({monitor->handle(), 0, ZMQ_POLLIN, 0});
    }
  };
  poll_set();
  zmq::message_t peer_frame;
  std::vector<zmq::message_t> frames;  // the body frames of one request, kept for their buffers
  std::vector<std::string_view> body;
  std::vector<kx::Outgoing> answers;  // the answers of one batch, sent together after it
  bool more_waiting = false;          // the last batch stopped at its limit: poll without waiting
  while (!g_stop && !engine.closing()) {
    try {
      zmq::poll(items.data(), items.size(), std::chrono::milliseconds(more_waiting ? 0 : wait_ms));
    } catch (const zmq::error_t& e) {
      if (e.num() == EINTR) continue;
      throw;
    }
    if (stdin_at && (items[stdin_at].revents & (ZMQ_POLLIN | ZMQ_POLLERR))) {
      char buf[256];
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) {
        watch_stdin = false;  // no more lines to come
        poll_set();
      } else if (std::string(buf, static_cast<size_t>(n)).find('\n') != std::string::npos) {
        for (const auto& out : engine.ReleaseAll()) send(out);
      }
    }
    if (zap_at && (items[zap_at].revents & ZMQ_POLLIN)) AnswerZap(*zap, *keys);
    if (monitor_at) {
      if (items[monitor_at].revents & ZMQ_POLLIN) {
        int before = clients;
        WatchClients(*monitor, keys.has_value(), &clients);
        served = served || clients > 0;
        if (clients == 0 && before != 0) idle_since = std::chrono::steady_clock::now();
      }
      const double idle_limit = engine.idle_exit();
      const auto now = std::chrono::steady_clock::now();
      if (idle_limit >= 0 && clients == 0 && now - idle_since >= std::chrono::duration<double>(idle_limit) &&
          (served || now - started >= kFirstClientWait)) {
        kx::Log(kx::Level::kInfo, "no client left: stopping");
        break;
      }
    }
    more_waiting = false;
    if (!(items[0].revents & ZMQ_POLLIN)) continue;
    // A pipelining client has many messages waiting: take a batch before polling again, and send its
    // answers together, so that the transport's thread wakes once per batch, not once per answer.
    int batch = 0;
    for (; batch < kMaxBatch && !engine.closing(); ++batch) {
      if (!sock.recv(peer_frame, zmq::recv_flags::dontwait)) break;
      size_t count = 0;
      bool more = peer_frame.more();
      while (more) {
        if (frames.size() <= count) frames.emplace_back();
        (void)sock.recv(frames[count], zmq::recv_flags::none);  // a message's frames arrive together
        more = frames[count].more();
        ++count;
      }
      body.clear();
      for (size_t i = 0; i < count; ++i) body.push_back(frames[i].to_string_view());
      std::string peer = peer_frame.to_string();
      for (auto& out : engine.Handle(peer, body)) answers.push_back(std::move(out));
      for (size_t i = 0; i < count; ++i) frames[i].rebuild();  // a large body is not kept
      if (answers.size() >= kAnswerBatch) {
        for (const auto& out : answers) send(out);
        answers.clear();
      }
    }
    more_waiting = batch == kMaxBatch;
    for (const auto& out : answers) send(out);
    answers.clear();
  }
  for (const auto& out : engine.ReleaseAll()) send(out);
  kx::Log(kx::Level::kInfo, engine.closing() ? "closed by the client" : "stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kx::Args args;
  if (argc > 1 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  if (!kx::Parse(argc, argv, &args)) {
    std::cerr << kUsage;
    return 2;
  }
  if (args.max_message_bytes < kMinMessageBytes) {
    std::cerr << "kovix-engine: --max-message-bytes must be at least " << kMinMessageBytes << ", not "
              << args.max_message_bytes << "\n";
    return 2;
  }
  // A closed pipe (the launcher's ready pipe, a log read by a program that has gone) is an error to
  // handle where it is written, never a reason to die.
  signal(SIGPIPE, SIG_IGN);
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
