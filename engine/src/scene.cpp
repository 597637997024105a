/*
 * Keeps the engine's scene: objects keyed by id, each with a creation sequence number, plus a
 * sequence-to-id order map and an index from panel id to the objects placed in it. Apply, Remove
 * and Wipe are the only mutators, and they keep the three maps in step; Index and Unindex bracket
 * every change to an object's panel_id. LoadFile validates a snapshot's raw bytes with
 * CheckFields, then feeds each envelope to Remove or Apply, while Save writes a snapshot through a
 * temporary file that is fsynced and renamed. AnswerForm searches the panel tree breadth first
 * through ChildrenOf and fills a Form message by reflection in FillForm.
 */
#include "scene.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/time_util.h>
#include <google/protobuf/wire_format.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <set>
#include <unordered_set>

#include "log.h"
#include "merge.h"

namespace kovix_engine {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using google::protobuf::internal::WireFormat;
using google::protobuf::internal::WireFormatLite;
using google::protobuf::io::CodedInputStream;

// KnownFields refuses to descend past this depth, so the check fails instead of recursing further.
constexpr int kMaxNesting = 100;  // protobuf's parser nests no deeper

// Type and name reported for the root of the form tree; a form query with this type, or with an
// empty type, selects the root.
constexpr const char* kRootName = "scene";

// ASCII comparison that ignores case, so "text" matches "Text" but not "Texts", because the sizes
// must match first; chars go through unsigned char because tolower needs non-negative values.
bool SameKind(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Reads field `f` as a double, using `i` only when the field is repeated. Bools give 1 or 0 and
// enums their numeric value; strings, bytes and messages give 0.
double NumberAt(const Message& m, const FieldDescriptor* f, int i) {
  const Reflection* r = m.GetReflection();
  bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return rep ? r->GetRepeatedInt32(m, f, i) : r->GetInt32(m, f);
    case FieldDescriptor::CPPTYPE_INT64: return static_cast<double>(rep ? r->GetRepeatedInt64(m, f, i) : r->GetInt64(m, f));
    case FieldDescriptor::CPPTYPE_UINT32: return rep ? r->GetRepeatedUInt32(m, f, i) : r->GetUInt32(m, f);
    case FieldDescriptor::CPPTYPE_UINT64: return static_cast<double>(rep ? r->GetRepeatedUInt64(m, f, i) : r->GetUInt64(m, f));
    case FieldDescriptor::CPPTYPE_FLOAT: return rep ? r->GetRepeatedFloat(m, f, i) : r->GetFloat(m, f);
    case FieldDescriptor::CPPTYPE_DOUBLE: return rep ? r->GetRepeatedDouble(m, f, i) : r->GetDouble(m, f);
    case FieldDescriptor::CPPTYPE_BOOL: return (rep ? r->GetRepeatedBool(m, f, i) : r->GetBool(m, f)) ? 1 : 0;
    case FieldDescriptor::CPPTYPE_ENUM: return rep ? r->GetRepeatedEnumValue(m, f, i) : r->GetEnumValue(m, f);
    default: return 0;
  }
}

// Numbers and texts of a payload, depth first in field order. Plain proto3 scalars count with their
// default values (so positions stay stable); fields with presence only when set; bytes never.
void Collect(const Message& m, std::vector<double>* values, std::vector<std::string>* words) {
  const Reflection* r = m.GetReflection();
  const auto* d = m.GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->type() == FieldDescriptor::TYPE_BYTES) continue;
    // For a singular field, n is 1 unless the field has presence and is unset. A plain proto3
    // int32 holding 0 therefore still adds a 0, while an unset message field adds nothing.
    int n = f->is_repeated() ? r->FieldSize(m, f) : ((!f->has_presence() || r->HasField(m, f)) ? 1 : 0);
    for (int k = 0; k < n; ++k) {
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        // Nested messages recurse, so their numbers and texts appear in place, between the
        // parent's earlier and later fields.
        Collect(f->is_repeated() ? r->GetRepeatedMessage(m, f, k) : r->GetMessage(m, f), values, words);
      } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
        words->push_back(f->is_repeated() ? r->GetRepeatedString(m, f, k) : r->GetString(m, f));
      } else {
        values->push_back(NumberAt(m, f, k));
      }
    }
  }
}

// Looks fields up by name at run time, so a Form schema without the field becomes an EngineError
// for the client rather than a null dereference.
const FieldDescriptor* FormField(const char* name) {
  const FieldDescriptor* f = kovix::Form::descriptor()->FindFieldByName(name);
  if (f == nullptr) throw EngineError(std::string("this engine's Form message has no field ") + name);
  return f;
}

// Owns a descriptor and closes it on scope exit, so each throw in LoadFile releases it. Copying is
// deleted so it is closed only once.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// True when `rest` (what follows "<file>.tmp-" in a temporary file's name) names a process of this
// machine that is gone: "<pid>" or "<pid>-<suffix>".
bool OfDeadProcess(const std::string& rest) {
  size_t digits = 0;
  while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
  // The pid must be 1 to 9 digits, which keeps stol and pid_t in range, and must either end the
  // text or be followed by '-'. For example "1234-aB3xYz" gives pid 1234, while "12x" is refused.
  if (digits == 0 || digits > 9 || (digits < rest.size() && rest[digits] != '-')) return false;
  pid_t pid = static_cast<pid_t>(std::stol(rest.substr(0, digits)));
  // Signal 0 only probes the process. Only ESRCH counts as gone, so EPERM (a live process of
  // another user) keeps the file, and this process's own files are never stale.
  return pid > 0 && pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH;
}

// Removes the temporary files that saves of `base` in `dir` by processes now gone left behind: only
// this user's, since a shared directory also holds other users' files.
void RemoveStaleTemporaries(const std::string& dir, const std::string& base) {
  // An unreadable directory skips the cleanup, and Save goes on.
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::string prefix = base + ".tmp-";
  while (const dirent* e = readdir(d)) {
    std::string name = e->d_name;
    // The name needs at least one character after the prefix, and it must start with this file's
    // prefix, so the temporaries of other files in the same directory are left alone.
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (!OfDeadProcess(name.substr(prefix.size()))) continue;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a link's own owner count rather than its target's. Entries owned
    // by another effective uid are skipped.
    if (fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != geteuid()) continue;
    // A failed unlink is silently ignored; the next save will try again.
    if (unlinkat(dirfd(d), name.c_str(), 0) == 0) Log(Level::kInfo, "removed the stale temporary file " + name);
  }
  closedir(d);
}

// True when a field of `f` may arrive with wire type `wire`: its own, or packed for repeated numbers
// (parsers take both forms).
bool WireTypeFits(const FieldDescriptor* f, WireFormatLite::WireType wire) {
  // For example, a repeated int32 passes as a varint or as length-delimited (packed), while a
  // singular int32 that arrives length-delimited fails.
  return wire == WireFormat::WireTypeForFieldType(f->type()) ||
         (f->is_packable() && wire == WireFormatLite::WIRETYPE_LENGTH_DELIMITED);
}

// False when the message of type `d` that `in` holds has a field its schema lacks, or one of another
// wire type, at any depth; `*where` then names the message type that holds it. The bytes have been
// parsed already, so they nest no deeper than the parser's limit.
bool KnownFields(CodedInputStream* in, const Descriptor* d, int depth, const Descriptor** where) {
  *where = d;
  // ReadTag yields 0 at the end of the bytes or of the current limit, which ends the loop;
  // ConsumedEntireMessage at the end then tells a real end from a stray zero tag.
  while (uint32_t tag = in->ReadTag()) {
    auto wire = WireFormatLite::GetTagWireType(tag);
    const FieldDescriptor* f = d->FindFieldByNumber(WireFormatLite::GetTagFieldNumber(tag));
    // An unknown field number leaves f null, which fails here just like a mismatched wire type.
    if (f == nullptr || !WireTypeFits(f, wire)) return false;
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
      // Scalars and strings are stepped over without a look at their contents; SkipField fails
      // when the bytes end inside the field.
      if (!WireFormatLite::SkipField(in, tag)) return false;
      continue;
    }
    // A message field, or a map entry (key 1, value 2), whose fields are checked in turn.
    uint32_t length = 0;
    // PushLimit takes an int, so a length above INT32_MAX is refused before the cast.
    if (depth >= kMaxNesting || !in->ReadVarint32(&length) || length > INT32_MAX) return false;
    auto limit = in->PushLimit(static_cast<int>(length));
    // The recursion overwrites *where with the nested type, so a failure deep down names the
    // innermost message; on success *where is reset to d for this level.
    if (!KnownFields(in, f->message_type(), depth + 1, where)) return false;
    // Restores the enclosing limit so the parent's remaining fields are read.
    in->PopLimit(limit);
    *where = d;
  }
  // False when the input stopped anywhere other than a clean message end.
  return in->ConsumedEntireMessage();
}

}  // namespace

void CheckFields(std::string_view bytes, const Descriptor* type) {
  // CodedInputStream takes an int length, so larger inputs are refused before the cast.
  if (bytes.size() > INT32_MAX) throw EngineError("malformed message: " + std::to_string(bytes.size()) + " bytes");
  CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  const Descriptor* where = type;
  if (!KnownFields(&in, type, 0, &where)) {
    throw EngineError("malformed envelope: fields this engine does not know, or of the wrong wire type, in " +
                      where->full_name());
  }
}

void Scene::Index(const Entry& entry) {
  // Only objects with a panel_id are indexed, keyed by panel and then by seq, so a panel's
  // children come out in creation order.
  if (entry.kobj.has_panel_id()) placed_in_[entry.kobj.panel_id().value()][entry.seq] = entry.kobj.id();
}

void Scene::Unindex(const Entry& entry) {
  // Unindex removes an inner map once it is empty, so a panel that holds nothing has no entry and
  // ChildrenOf's lookup misses.
  if (!entry.kobj.has_panel_id()) return;
  auto it = placed_in_.find(entry.kobj.panel_id().value());
  if (it == placed_in_.end()) return;
  it->second.erase(entry.seq);
  if (it->second.empty()) placed_in_.erase(it);
}

void Scene::Apply(kovix::Kobj kobj) {
  // Opcode and debug are cleared before the store or the merge, so they never reach snapshots,
  // dumps or form answers.
  kobj.clear_opcode();
  kobj.clear_debug();
  auto it = objects_.find(kobj.id());
  if (it == objects_.end()) {
    DropInstructions(&kobj);
    // Sequence numbers are never reused, so order_ stays in creation order; an id that is removed
    // and sent again gets a new, later seq.
    uint64_t seq = next_seq_++;
    uint64_t id = kobj.id();
    order_[seq] = id;
    Index(objects_.emplace(id, Entry{seq, std::move(kobj)}).first->second);
    return;
  }
  // Unindex must come before the merge because the merge may change panel_id; re-indexing
  // afterwards keeps the old seq, so the object keeps its place.
  Unindex(it->second);
  MergeInto(&kobj, &it->second.kobj);
  Index(it->second);
}

size_t Scene::Remove(uint64_t id) {
  if (objects_.find(id) == objects_.end()) return 0;
  std::vector<uint64_t> gone{id};
  // `seen` keeps each id once, even when panels form a cycle or a panel is placed in itself.
  // Example: 1 holds 2 and 2 holds 3, so gone becomes {1,2,3} and 3 is returned.
  std::unordered_set<uint64_t> seen{id};
  for (size_t i = 0; i < gone.size(); ++i) {
    auto placed = placed_in_.find(gone[i]);
    if (placed == placed_in_.end()) continue;
    for (const auto& [seq, child] : placed->second) {
      if (seen.insert(child).second) gone.push_back(child);
    }
  }
  for (uint64_t oid : gone) {
    // The find cannot miss: placed_in_ indexes only stored entries, and every removal unindexes
    // first.
    auto it = objects_.find(oid);
    Unindex(it->second);
    order_.erase(it->second.seq);
    objects_.erase(it);
  }
  return gone.size();
}

void Scene::Wipe() {
  // next_seq_ is kept, so objects created after a wipe still sort after everything earlier.
  objects_.clear();
  order_.clear();
  placed_in_.clear();
}

const kovix::Kobj* Scene::Find(uint64_t id) const {
  auto it = objects_.find(id);
  // The pointer stays valid until that object is removed or the scene is wiped; a merge changes it
  // in place.
  return it == objects_.end() ? nullptr : &it->second.kobj;
}

std::vector<const kovix::Kobj*> Scene::Objects() const {
  std::vector<const kovix::Kobj*> out;
  out.reserve(order_.size());
  // at() cannot throw, because order_ and objects_ always hold the same set of ids.
  for (const auto& [seq, id] : order_) out.push_back(&objects_.at(id).kobj);
  return out;
}

kovix::Snapshot Scene::ToSnapshot() const {
  kovix::Snapshot snap;
  *snap.mutable_timestamp() = google::protobuf::util::TimeUtil::GetCurrentTime();
  for (const kovix::Kobj* k : Objects()) *snap.add_kobj_pack() = *k;
  return snap;
}

std::string Scene::ToJson() const {
  kovix::Snapshot snap;
  for (const kovix::Kobj* k : Objects()) *snap.add_kobj_pack() = *k;
  google::protobuf::util::JsonPrintOptions opts;
  // Keys keep the .proto field names (str_text), not lowerCamelCase; the DUMP test depends on
  // that.
  opts.preserve_proto_field_names = true;
  std::string json;
  auto status = google::protobuf::util::MessageToJsonString(snap, &json, opts);
  // CheckFields keeps objects that could not be printed out of the scene; a failure here becomes
  // the client's error reply.
  if (!status.ok()) throw EngineError("cannot write the scene as JSON: " + status.ToString());
  return json;
}

void Scene::Save(const std::string& path) const {
  std::string bytes;
  if (!ToSnapshot().SerializeToString(&bytes)) throw EngineError("cannot encode the scene");
  size_t slash = path.find_last_of('/');
  // For example, "scene.kvx" gives ".", "/scene.kvx" gives "/", and "a/b/scene.kvx" gives "a/b".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // A path ending in '/' leaves no file name.
  if (base.empty()) throw EngineError("cannot save the scene to " + path + ": no file name");
  RemoveStaleTemporaries(dir, base);
  // Created exclusively (never through a planted link) under a name nobody can guess; the pid in it
  // lets a later save tell whose it is.
  std::string tmp = path + ".tmp-" + std::to_string(getpid()) + "-XXXXXX";
  // mkostemp replaces the XXXXXX and creates the file exclusively.
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) throw EngineError("cannot save the scene to " + path + ": " + std::strerror(errno));
  // umask can only be read by setting it, so it is set to 0 and then restored at once.
  mode_t mask = umask(0);  // mkstemp makes 0600; the scene file gets what a plain create would give
  umask(mask);
  // For example, umask 022 gives 0644 and umask 077 gives 0600.
  fchmod(fd, 0644 & ~mask);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  int err = done == bytes.size() ? 0 : errno;
  // fsync before rename, so after a crash the path names either the old file or the complete new
  // one.
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  // rename within one directory replaces the old file in a single step.
  if (err == 0 && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    // On any failure the temporary is removed and the file at `path` is left as it was.
    unlink(tmp.c_str());
    throw EngineError("cannot save the scene to " + path + ": " + std::strerror(err));
  }
}

std::vector<uint64_t> Scene::LoadFile(const std::string& path, std::optional<uint64_t> panel,
                                      const std::vector<std::string>& tags, size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer (it is refused below).
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) throw EngineError("cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) throw EngineError("cannot read " + path + ": " + std::strerror(errno));
  // Directories, FIFOs and devices are refused before anything is read.
  if (!S_ISREG(st.st_mode)) throw EngineError("cannot load " + path + ": not a regular file");
  // The size is checked before the buffer is allocated, so an oversized file costs no memory.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    throw EngineError("cannot load " + path + ": " + std::to_string(st.st_size) +
                      " bytes is larger than the engine's limit of " + std::to_string(max_bytes) + " bytes");
  }
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {  // never past the size seen, should the file grow meanwhile
    ssize_t n = read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EngineError("cannot read " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  // A file that shrank after fstat is parsed as far as it was read.
  bytes.resize(done);
  kovix::Snapshot snap;
  if (!snap.ParseFromString(bytes)) throw EngineError(path + " is not a scene file");
  // The check runs after a successful parse, on the same bytes, to catch what the parser dropped,
  // and before any envelope is applied.
  CheckFields(bytes, kovix::Snapshot::descriptor());
  const std::unordered_set<std::string> wanted(tags.begin(), tags.end());

  std::set<uint64_t> in_file;
  // in_file holds every id in the file, including those skipped by tags and REMOVE envelopes; it
  // decides whether a panel reference points inside the file.
  for (const auto& k : snap.kobj_pack()) in_file.insert(k.id());
  std::vector<uint64_t> applied;
  std::set<uint64_t> seen;
  for (kovix::Kobj& k : *snap.mutable_kobj_pack()) {
    // A tag matches by name or by decimal id, so tag "12" selects id 12.
    if (!wanted.empty() && !wanted.count(k.name()) && !wanted.count(std::to_string(k.id()))) {
      continue;
    }
    // Removals also count as applied. An id that appears several times is listed once, at its
    // first place.
    if (seen.insert(k.id()).second) applied.push_back(k.id());
    if (k.opcode() == kovix::REMOVE) {
      Remove(k.id());
      continue;
    }
    // With panel 50: panel_id 7 stays when id 7 is in the file, panel_id 9 becomes 50 when id 9 is
    // not, and an envelope without a panel_id gets 50.
    if (panel && (!k.has_panel_id() || !in_file.count(k.panel_id().value()))) {
      k.mutable_panel_id()->set_value(*panel);
    }
    Apply(std::move(k));
  }
  return applied;
}

std::vector<uint64_t> Scene::ChildrenOf(std::optional<uint64_t> parent) const {
  std::vector<uint64_t> out;
  if (parent) {
    auto placed = placed_in_.find(*parent);
    if (placed == placed_in_.end()) return out;
    for (const auto& [seq, id] : placed->second) {
      if (id != *parent) out.push_back(id);  // a panel placed in itself is top level
    }
    return out;
  }
  // A top-level object has no panel_id, names a panel that is not stored, or names itself; both
  // branches return creation order.
  for (const auto& [seq, id] : order_) {
    const kovix::Kobj& k = objects_.at(id).kobj;
    bool top = !k.has_panel_id() || objects_.find(k.panel_id().value()) == objects_.end() ||
               k.panel_id().value() == id;
    if (top) out.push_back(id);
  }
  return out;
}

void Scene::FillForm(std::optional<uint64_t> node, bool with_data, bool nested_data, int depth,
                     Message* form) const {
  const Reflection* r = form->GetReflection();
  // A nullopt node stands for the root.
  const kovix::Kobj* k = node ? Find(*node) : nullptr;
  std::string type = k ? k->type() : kRootName;
  std::string name = k ? k->name() : kRootName;
  r->SetString(form, FormField("type"), type);
  if (k) {
    const kovix::Kobj* parent = k->has_panel_id() ? Find(k->panel_id().value()) : nullptr;
    // The parent's name, or "scene" when there is no panel, the panel is not stored, or the object
    // names itself.
    r->SetString(form, FormField("parent_name"), parent && parent != k ? parent->name() : kRootName);
  }
  if (with_data) {
    std::vector<double> values;
    // Words start with type and name, which is why the engine test finds an object's name at words
    // index 1.
    std::vector<std::string> words{type, name};
    if (k) {
      std::vector<std::string> keys;
      for (const auto& [key, v] : k->transformation()) keys.push_back(key);
      // Map iteration order is unspecified, so the keys are sorted to fix the order of values.
      // With keys "b" and "a", a's x,y,z,w come first, then b's.
      std::sort(keys.begin(), keys.end());
      for (const auto& key : keys) {
        const kovix::Vec4& v = k->transformation().at(key);
        values.insert(values.end(), {v.x(), v.y(), v.z(), v.w()});
      }
      const google::protobuf::OneofDescriptor* data = k->GetDescriptor()->FindOneofByName("data");
      // Only the member of the oneof "data" that is set is collected; with none set, only the
      // transformation values are added.
      if (const FieldDescriptor* f = k->GetReflection()->GetOneofFieldDescriptor(*k, data)) {
        Collect(k->GetReflection()->GetMessage(*k, f), &values, &words);
      }
    } else {
      // The root carries one value: the number of objects in the scene.
      values.push_back(static_cast<double>(objects_.size()));
    }
    for (double v : values) r->AddDouble(form, FormField("values"), v);
    for (const auto& w : words) r->AddString(form, FormField("words"), w);
  }
  const FieldDescriptor* subforms = FormField("subforms");
  std::vector<uint64_t> children = ChildrenOf(node);
  // The check applies only when there is something to nest, so a leaf at depth kMaxFormDepth still
  // fills, while a node there with children throws.
  if (nested_data && !children.empty() && depth >= kMaxFormDepth) {
    throw EngineError("the form's subtree nests deeper than " + std::to_string(kMaxFormDepth) +
                      " levels; ask without has_subform_data, or for a node further down");
  }
  for (uint64_t child : children) {
    Message* sub = r->AddMessage(form, subforms);
    if (nested_data) {
      FillForm(child, true, true, depth + 1, sub);
    } else {
      // Without nested data, each child gets only its type and parent_name, which is this node's
      // name, or "scene" at the root.
      const kovix::Kobj* c = Find(child);
      sub->GetReflection()->SetString(sub, FormField("type"), c->type());
      sub->GetReflection()->SetString(sub, FormField("parent_name"), name);
    }
  }
}

kovix::Kobj Scene::AnswerForm(const kovix::Kobj& query) const {
  const Message& asked = query.form();
  const Reflection* qr = asked.GetReflection();
  std::string kind = qr->GetString(asked, FormField("type"));
  // Chooses between recursive subforms with data and one-level summaries.
  bool children_data = qr->GetBool(asked, FormField("has_subform_data"));

  kovix::Kobj reply;
  reply.set_id(query.id());
  reply.set_type(query.type());
  reply.set_name(query.name());
  Message* answer = reply.mutable_form();

  std::optional<uint64_t> found;
  // An empty type or "scene" asks for the root.
  bool root = kind.empty() || kind == kRootName;
  if (!root) {
    // Breadth first from the root, siblings in creation order: the first node of that type, else of
    // that name.
    std::vector<uint64_t> by_name;
    // The search starts at the root (nullopt). Each object has a single panel_id, so each is
    // queued at most once, and objects in a panel cycle are never reached.
    std::deque<std::optional<uint64_t>> queue{std::nullopt};
    while (!queue.empty() && !found) {
      auto node = queue.front();
      queue.pop_front();
      for (uint64_t c : ChildrenOf(node)) {
        const kovix::Kobj* k = Find(c);
        // A type match (case ignored) ends the search at once, so a deeper type match beats a
        // shallower name match; name matches are exact and only remembered.
        if (SameKind(k->type(), kind)) {
          found = c;
          break;
        }
        if (k->name() == kind) by_name.push_back(c);
        queue.push_back(c);
      }
    }
    if (!found && !by_name.empty()) found = by_name.front();
    if (!found) {
      // The only sign of a miss: form.type echoes the asked kind and there are no words.
      answer->GetReflection()->SetString(answer, FormField("type"), kind);
      return reply;  // no such node: an answer with no words
    }
  }
  // Depth starts at 0 at the found node, which is why the depth error suggests asking for a node
  // further down.
  FillForm(found, true, children_data, 0, answer);
  return reply;
}

}  // namespace kovix_engine
