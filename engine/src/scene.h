// The engine's scene: objects by id with their merged state, panel membership, save/load, form answers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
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
  std::vector<uint64_t> LoadFile(const std::string& path, std::optional<uint64_t> panel,
                                 const std::vector<std::string>& tags);

  // The answer to a form query: `query` is the Form envelope, the result the reply envelope.
  kovix::Kobj AnswerForm(const kovix::Kobj& query) const;

 private:
  struct Entry {
    uint64_t seq;
    kovix::Kobj kobj;
  };
  std::vector<uint64_t> ChildrenOf(std::optional<uint64_t> parent) const;
  void FillForm(std::optional<uint64_t> node, bool with_data, bool nested_data,
                google::protobuf::Message* form) const;

  std::unordered_map<uint64_t, Entry> objects_;
  std::map<uint64_t, uint64_t> order_;  // seq -> id
  uint64_t next_seq_ = 0;
};

}  // namespace kovix_engine
