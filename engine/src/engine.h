// Request handling of kovix-engine, apart from the transport: one request in, the replies to send out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scene.h"

namespace kovix_engine {

constexpr const char* kControlFrame = "kovix.Control";
// Leads the first frame of a numbered request, followed by its number (8 bytes, little endian): a frame
// of its own, or ahead of a small envelope in one frame.
constexpr std::string_view kRequestTag = "kovix.R";
// Last frame of a request cut short by its sender, or alone for one of which nothing went out.
constexpr std::string_view kCancelTag = "kovix.X";

// The number that `frame` carries after `tag`, when it is such a frame.
std::optional<uint64_t> TaggedNumber(std::string_view frame, std::string_view tag);
// `tag` followed by `number`: the frame a client puts ahead of (or, cancelling, after) a request.
std::string TaggedFrame(std::string_view tag, uint64_t number);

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
  explicit Engine(Options options);

  // Handles one request (its frames) from `peer`. Never throws on bad input: errors become error
  // replies. The result holds the reply to `peer` and any replies to held clients that this request
  // released. Every answer to a numbered request carries its number and this engine's incarnation.
  std::vector<Outgoing> Handle(const std::string& peer, const std::vector<std::string_view>& frames);

  // Lets every held debug send go on; returns their replies.
  std::vector<Outgoing> ReleaseAll();

  size_t held() const { return held_.size(); }
  bool closing() const { return closing_; }
  // Seconds without a client before the engine stops; negative: no limit. Clients may lengthen it.
  double idle_exit() const { return options_.idle_exit; }
  Scene& scene() { return scene_; }
  const Options& options() const { return options_; }
  // Drawn at random when the engine starts, never 0: a client that sees another one met a new engine.
  uint64_t incarnation() const { return incarnation_; }

 private:
  // The reply to the sender, or nothing when its answer is held.
  // `numbered` is appended to every answer (the request's number and incarnation, or nothing).
  std::optional<std::string> HandleEnvelope(const std::string& peer, std::string_view bytes,
                                            const std::string& numbered, std::vector<Outgoing>* out);
  std::string HandleControl(std::string_view bytes, std::vector<Outgoing>* out);
  // Lengthens the idle limit to `idle_exit` seconds, or lifts it with `keep`; never shortens it.
  void KeepAlive(bool keep, double idle_exit);
  std::string Answer(kovix::Kobj kobj, std::vector<Outgoing>* out);

  // The encoded number and incarnation fields that end every answer to request `number`.
  std::string NumberFields(uint64_t number) const;

  Options options_;
  uint64_t incarnation_;
  Scene scene_;
  std::vector<Outgoing> held_;
  bool closing_ = false;
};

// A serialised kovix.Reply carrying only an error text.
std::string ErrorReply(const std::string& text);

}  // namespace kovix_engine
