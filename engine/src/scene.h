// The engine's scene: objects by id with their merged state, panel membership, save/load, form answers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kovix/proto/kobj.pb.h"
#include "kovix/proto/snapshot.pb.h"

namespace kovix_engine {

// A request the engine refuses; its text goes back to the client as the error reply.
class EngineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws EngineError unless `bytes`, a message of type `type` that protobuf has parsed, hold only fields
// this engine knows, at every depth (a field whose wire type does not match the schema counts as
// unknown), so that a stored object can always be written as JSON and saved. Read from the bytes:
// protobuf's parser drops unknown fields inside map entries without a trace.
void CheckFields(std::string_view bytes, const google::protobuf::Descriptor* type);

class Scene {
 public:
  // Creates the object that `kobj.id` names, or merges `kobj` into it (see MergeInto). Opcode and
  // debug fields are not kept.
  void Apply(kovix::Kobj kobj);

  // Removes the object and everything placed in it, directly or through nested panels.
  // Returns how many objects went.
  size_t Remove(uint64_t id);

  void Wipe();

  size_t size() const { return objects_.size(); }
  const kovix::Kobj* Find(uint64_t id) const;

  // The objects in creation order.
  std::vector<const kovix::Kobj*> Objects() const;

  kovix::Snapshot ToSnapshot() const;
  std::string ToJson() const;

  // Writes the scene as a .kvx file: a Snapshot message, through a temporary file and a rename.
  void Save(const std::string& path) const;

  // Applies the envelopes of a .kvx file in order (a REMOVE envelope removes). Envelopes placed in no
  // panel of the file go into `panel` when given. With `tags`, only envelopes whose name or decimal id
  // is among them are applied. Returns the ids applied, in file order, without repeats.
  // Only regular files of at most `max_bytes` are read; every envelope is checked (CheckFields)
  // before any is applied, so a refused file leaves the scene as it was.
  std::vector<uint64_t> LoadFile(const std::string& path, std::optional<uint64_t> panel,
                                 const std::vector<std::string>& tags, size_t max_bytes);

  // The answer to a form query: `query` is the Form envelope, the result the reply envelope.
  // Subforms with data nest at most kMaxFormDepth levels; a deeper subtree is refused.
  kovix::Kobj AnswerForm(const kovix::Kobj& query) const;

  static constexpr int kMaxFormDepth = 64;

 private:
  struct Entry {
    uint64_t seq;
    kovix::Kobj kobj;
  };
  std::vector<uint64_t> ChildrenOf(std::optional<uint64_t> parent) const;
  void FillForm(std::optional<uint64_t> node, bool with_data, bool nested_data, int depth,
                google::protobuf::Message* form) const;
  void Index(const Entry& entry);
  void Unindex(const Entry& entry);

  std::unordered_map<uint64_t, Entry> objects_;
  std::map<uint64_t, uint64_t> order_;  // seq -> id
  // panel id -> (seq -> id) of the objects whose panel_id names it, whether that panel exists or not
  std::unordered_map<uint64_t, std::map<uint64_t, uint64_t>> placed_in_;
  uint64_t next_seq_ = 0;
};

}  // namespace kovix_engine
