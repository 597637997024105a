/*
 * Turns one request, as its frames, into the replies it causes. Handle strips a leading request
 * number, answers cancel frames directly, and dispatches a lone frame to HandleEnvelope or a
 * "kovix.Control" pair to HandleControl; errors derived from std::exception become error replies
 * instead of leaving it. Each reply is a serialised kovix.Reply, with the request's number and the
 * engine's incarnation appended as raw fixed64 fields when the request was numbered. STOP
 * envelopes are parked in held_ until ReleaseAll, which RELEASE and a closing ShutView call;
 * closing_ and the idle limit are state that the serving loop reads back.
 */
#include "engine.h"

#include <cmath>
#include <cstdint>
#include <random>

#include "kovix/proto/engine.pb.h"
#include "log.h"
#include "paths.h"

namespace kovix_engine {
namespace {

std::string Serialise(const kovix::Reply& reply) {
  std::string out;
  reply.SerializeToString(&out);
  return out;
}

// Least significant byte first, the byte order of protobuf's fixed64 wire type and of
// TaggedNumber.
void AppendFixed64(std::string* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>(value >> (8 * i) & 0xff));
}

// Drawn again while the result is 0; the first draw is shifted into the upper 32 bits.
uint64_t DrawIncarnation() {
  std::random_device random;
  uint64_t value = 0;
  while (value == 0) value = static_cast<uint64_t>(random()) << 32 | random();
  return value;
}

}  // namespace

std::optional<uint64_t> TaggedNumber(std::string_view frame, std::string_view tag) {
  // The frame must be exactly the tag plus 8 bytes: with the 7-byte "kovix.R", 15 bytes.
  if (frame.size() != tag.size() + 8 || frame.substr(0, tag.size()) != tag) return std::nullopt;
  uint64_t number = 0;
  // Walking the bytes from last to first leaves the first byte lowest, the inverse of
  // AppendFixed64.
  for (int i = 7; i >= 0; --i) number = number << 8 | static_cast<unsigned char>(frame[tag.size() + i]);
  return number;
}

std::string TaggedFrame(std::string_view tag, uint64_t number) {
  std::string frame(tag);
  AppendFixed64(&frame, number);
  return frame;
}

Engine::Engine(Options options) : options_(std::move(options)), incarnation_(DrawIncarnation()) {}

std::string Engine::NumberFields(uint64_t number) const {
  // Fields 9 and 10 (fixed64) come last in a serialised Reply, so appending them keeps its form.
  std::string fields;
  // Key byte 9<<3|1 = 73 is field 9 with wire type 1 (64 bits); 10<<3|1 = 81 likewise for field
  // 10, so the result is always 18 bytes.
  fields.push_back(static_cast<char>(9 << 3 | 1));
  AppendFixed64(&fields, number);
  fields.push_back(static_cast<char>(10 << 3 | 1));
  AppendFixed64(&fields, incarnation_);
  return fields;
}

std::string ErrorReply(const std::string& text) {
  kovix::Reply reply;
  reply.set_error(text);
  return Serialise(reply);
}

std::vector<Outgoing> Engine::Handle(const std::string& peer, const std::vector<std::string_view>& all) {
  std::vector<Outgoing> out;
  // A numbered request: its number leads, its own frames follow. A cancel frame alone answers for a
  // request of which nothing went out; at the end of a request, for one cut short between its frames.
  // The number leads the first frame: alone in it, or ahead of a small envelope in the same frame.
  const size_t tagged = kRequestTag.size() + 8;
  std::optional<uint64_t> number;
  // Only the first 15 bytes are tested, so a first frame that carries an envelope after the number
  // still counts as numbered.
  if (!all.empty() && all[0].size() >= tagged) number = TaggedNumber(all[0].substr(0, tagged), kRequestTag);
  if (!number && all.size() == 1) {
    // The answer to a lone cancel is just the number fields, with no reply body.
    if (auto cancelled = TaggedNumber(all[0], kCancelTag)) {
      out.push_back(Outgoing{peer, NumberFields(*cancelled)});
      return out;
    }
  }
  std::string numbered = number ? NumberFields(*number) : std::string();
  std::vector<std::string_view> frames;
  // An envelope sharing the first frame becomes the first body frame; a first frame of exactly 15
  // bytes contributes nothing.
  if (number && all[0].size() > tagged) frames.push_back(all[0].substr(tagged));
  frames.insert(frames.end(), all.begin() + (number ? 1 : 0), all.end());
  if (number && !frames.empty() && TaggedNumber(frames.back(), kCancelTag)) {
    out.push_back(Outgoing{peer, numbered});
    return out;
  }
  // The size limit counts the body frames only, not the number prefix.
  size_t total = 0;
  for (const auto& f : frames) total += f.size();
  std::optional<std::string> body;
  try {
    if (total > options_.max_message_bytes) {
      throw EngineError("message of " + std::to_string(total) + " bytes is larger than the engine's limit of " +
                        std::to_string(options_.max_message_bytes) + " bytes");
    }
    // One frame is an envelope and two frames led by "kovix.Control" a control request; any other
    // count, including zero (a number frame alone), is refused.
    if (frames.size() == 1) {
      body = HandleEnvelope(peer, frames[0], numbered, &out);
    } else if (frames.size() == 2 && frames[0] == kControlFrame) {
      body = HandleControl(frames[1], &out);
    } else {
      throw EngineError("malformed request: " + std::to_string(frames.size()) + " frames");
    }
  } catch (const EngineError& e) {
    // EngineError marks a refused request and is logged as a warning; other exceptions are logged
    // as errors with their text prefixed.
    Log(Level::kWarning, std::string("refused: ") + e.what());
    body = ErrorReply(e.what());
  } catch (const std::exception& e) {
    Log(Level::kError, std::string("failed: ") + e.what());
    body = ErrorReply(std::string("engine failure: ") + e.what());
  }
  // body is empty only when HandleEnvelope held the answer and already put its acknowledgement
  // into out.
  if (body) {
    // A plain answer is its number fields alone: they need no second string.
    std::string answer = body->empty() ? std::move(numbered) : std::move(*body) + numbered;
    // Inserted first so the sender's own answer precedes the held replies that this request
    // released.
    out.insert(out.begin(), Outgoing{peer, std::move(answer)});
  }
  return out;
}

std::vector<Outgoing> Engine::ReleaseAll() {
  std::vector<Outgoing> out;
  // swap empties held_, so each held reply is returned once.
  out.swap(held_);
  if (!out.empty()) Log(Level::kInfo, "released " + std::to_string(out.size()) + " held send(s)");
  return out;
}

std::string Engine::HandleControl(std::string_view bytes, std::vector<Outgoing>* out) {
  // Exactly a known command as it serialises, with the fields of that command only: garbage that
  // happens to parse is refused.
  kovix::Control control, canonical;
  // Small commands only; the 16-byte cap also keeps the size within the int that ParseFromArray
  // takes.
  bool parsed = bytes.size() <= 16 && control.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  // canonical is rebuilt from the parsed values, keeping idle_exit and keep only for LIFETIME, so
  // an extra field, unknown bytes or another encoding of the same values reserialise differently
  // and are refused.
  canonical.set_command(control.command());
  if (control.command() == kovix::Control::LIFETIME) {
    canonical.set_idle_exit(control.idle_exit());
    canonical.set_keep(control.keep());
  }
  if (!parsed || !kovix::Control::Command_IsValid(control.command()) || canonical.SerializeAsString() != bytes) {
    throw EngineError("malformed control request: " + std::to_string(bytes.size()) +
                      " bytes that are no known command");
  }
  kovix::Reply reply;
  switch (control.command()) {
    case kovix::Control::PING:
      reply.set_alive(true);
      reply.set_max_message_bytes(options_.max_message_bytes);
      break;
    case kovix::Control::DUMP:
      reply.set_dump(scene_.ToJson());
      break;
    case kovix::Control::RELEASE: {
      auto released = ReleaseAll();
      reply.set_released(static_cast<uint32_t>(released.size()));
      out->insert(out->end(), released.begin(), released.end());
      break;
    }
    case kovix::Control::LIFETIME:
      KeepAlive(control.keep(), control.idle_exit());
      break;
    default:
      throw EngineError("unknown control command " + std::to_string(control.command()));
  }
  return Serialise(reply);
}

void Engine::KeepAlive(bool keep, double idle_exit) {
  // Written negated so that NaN, for which every comparison is false, is refused too.
  if (!(std::isfinite(idle_exit) && idle_exit >= 0)) {
    throw EngineError("malformed lifetime request: idle_exit must be a number of seconds >= 0, not " +
                      std::to_string(idle_exit));
  }
  double& limit = options_.idle_exit;
  // A negative limit means none, and no request sets one again.
  if (limit < 0) return;  // no limit already
  if (keep) {
    limit = -1;
    Log(Level::kInfo, "a client asked to keep the engine: no idle limit");
  } else if (idle_exit > limit) {
    limit = idle_exit;
    Log(Level::kInfo, "a client asked for an idle limit of " + std::to_string(idle_exit) + " s");
  }
}

std::optional<std::string> Engine::HandleEnvelope(const std::string& peer, std::string_view bytes,
                                                  const std::string& numbered, std::vector<Outgoing>* out) {
  kovix::Kobj kobj;
  if (bytes.size() > INT32_MAX || !kobj.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    throw EngineError("malformed envelope: " + std::to_string(bytes.size()) + " bytes that are no kovix.Kobj");
  }
  if (kobj.type().empty()) throw EngineError("malformed envelope: no type");
  CheckFields(bytes, kovix::Kobj::descriptor());
  // Read before kobj is moved into Answer.
  bool stop = kobj.opcode() == kovix::STOP;
  uint64_t id = kobj.id();
  std::string reply = Answer(std::move(kobj), out);
  if (!stop || options_.auto_release) return reply;
  // Hold the answer until released; tell the client it is held so it can tell a held send from a
  // missing engine.
  held_.push_back(Outgoing{peer, reply + numbered});
  kovix::Reply ack;
  ack.set_held(true);
  out->insert(out->begin(), Outgoing{peer, Serialise(ack) + numbered});
  Log(Level::kInfo, "holding a debug send of object " + std::to_string(id));
  return std::nullopt;
}

std::string Engine::Answer(kovix::Kobj kobj, std::vector<Outgoing>* out) {
  kovix::Reply reply;
  const std::string& type = kobj.type();
  // The branches are tried in this order, so an envelope typed "Save" that also carries a load
  // field is saved, and a REMOVE opcode wins over any type.
  if (kobj.opcode() == kovix::REMOVE) {
    size_t n = scene_.Remove(kobj.id());
    Log(Level::kInfo, "removed " + std::to_string(n) + " object(s) with " + std::to_string(kobj.id()));
  } else if (kobj.has_shutview() || type == "ShutView") {
    // A ShutView whose close flag is false changes nothing.
    if (kobj.shutview().close()) {
      closing_ = true;
      auto released = ReleaseAll();  // held clients go on before the engine closes
      out->insert(out->end(), released.begin(), released.end());
    }
  } else if (kobj.has_wipescene() || type == "WipeScene") {
    if (kobj.wipescene().clear()) scene_.Wipe();
  } else if (type == "Save") {
    // Only the first file path is used.
    if (kobj.filepath_size() == 0) throw EngineError("save without a file path");
    std::string path = ResolveWritePath(kobj.filepath(0));
    scene_.Save(path);
    Log(Level::kInfo, "saved " + std::to_string(scene_.size()) + " object(s) to " + path);
  } else if (kobj.has_load() || type == "Load") {
    if (kobj.filepath_size() == 0) throw EngineError("load without a file path");
    std::string path = ResolveReadPath(kobj.filepath(0), options_.resources);
    std::optional<uint64_t> panel;
    if (kobj.has_panel_id()) panel = kobj.panel_id().value();
    std::vector<std::string> tags(kobj.load().load_tag().begin(), kobj.load().load_tag().end());
    // The object ids from LoadFile are echoed below; an id that Find no longer resolves is
    // skipped, so the echo may list fewer objects.
    auto ids = scene_.LoadFile(path, panel, tags, options_.max_message_bytes);
    // The echo repeats id, type and name and lists each loaded object serialised in debug_array,
    // with its name as a load_tag at the same position.
    kovix::Kobj* echo = reply.mutable_kobj();
    echo->set_id(kobj.id());
    echo->set_type(kobj.type());
    echo->set_name(kobj.name());
    kovix::Load* loaded = echo->mutable_load();
    kovix::Debug* objects = echo->mutable_debug();
    for (uint64_t oid : ids) {
      if (const kovix::Kobj* k = scene_.Find(oid)) {
        objects->add_debug_array(k->SerializeAsString());
        loaded->add_load_tag(k->name());
      }
    }
    Log(Level::kInfo, "loaded " + std::to_string(objects->debug_array_size()) + " object(s) from " + path);
  } else if (kobj.has_form()) {
    *reply.mutable_kobj() = scene_.AnswerForm(kobj);
  } else if (type == "Form") {
    // A form without a query (sent again after its answer): nothing to answer.
  } else {
    // Any envelope none of the branches above took goes to the scene as it is.
    scene_.Apply(std::move(kobj));
  }
  // Most branches leave the Reply empty, which Handle turns into the number fields alone.
  return Serialise(reply);
}

}  // namespace kovix_engine
