// Request handling of kovix-engine, apart from the transport: one request in, the replies to send out.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scene.h"

namespace kovix_engine {

constexpr const char* kControlFrame = "kovix.Control";

struct Options {
  std::string resources;              // directory holding forms/ ("" for none)
  bool auto_release = false;          // answer STOP envelopes at once
  size_t max_message_bytes = 256u << 20;
  double idle_exit = -1;  // seconds without a client before the engine stops; negative: no limit
};

// One message to a client: `peer` is the transport's routing id, `body` a serialised kovix.Reply.
struct Outgoing {
  std::string peer;
  std::string body;
};

class Engine {
 public:
  explicit Engine(Options options) : options_(std::move(options)) {}

  // Handles one request (its frames) from `peer`. Never throws on bad input: errors become error
  // replies. The result holds the reply to `peer` and any replies to held clients that this request
  // released.
  std::vector<Outgoing> Handle(const std::string& peer, const std::vector<std::string_view>& frames);

  // Lets every held debug send go on; returns their replies.
  std::vector<Outgoing> ReleaseAll();

  size_t held() const { return held_.size(); }
  bool closing() const { return closing_; }
  // Seconds without a client before the engine stops; negative: no limit. Clients may lengthen it.
  double idle_exit() const { return options_.idle_exit; }
  Scene& scene() { return scene_; }
  const Options& options() const { return options_; }

 private:
  // The reply to the sender, or nothing when its answer is held.
  std::optional<std::string> HandleEnvelope(const std::string& peer, std::string_view bytes,
                                            std::vector<Outgoing>* out);
  std::string HandleControl(std::string_view bytes, std::vector<Outgoing>* out);
  // Lengthens the idle limit to `idle_exit` seconds, or lifts it with `keep`; never shortens it.
  void KeepAlive(bool keep, double idle_exit);
  std::string Answer(kovix::Kobj kobj, std::vector<Outgoing>* out);

  Options options_;
  Scene scene_;
  std::vector<Outgoing> held_;
  bool closing_ = false;
};

// A serialised kovix.Reply carrying only an error text.
std::string ErrorReply(const std::string& text);

}  // namespace kovix_engine
