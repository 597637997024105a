#include "scene.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/time_util.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>

#include "merge.h"

namespace kovix_engine {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

constexpr const char* kRootName = "scene";

bool SameKind(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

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
    int n = f->is_repeated() ? r->FieldSize(m, f) : ((!f->has_presence() || r->HasField(m, f)) ? 1 : 0);
    for (int k = 0; k < n; ++k) {
      if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        Collect(f->is_repeated() ? r->GetRepeatedMessage(m, f, k) : r->GetMessage(m, f), values, words);
      } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
        words->push_back(f->is_repeated() ? r->GetRepeatedString(m, f, k) : r->GetString(m, f));
      } else {
        values->push_back(NumberAt(m, f, k));
      }
    }
  }
}

const FieldDescriptor* FormField(const char* name) {
  const FieldDescriptor* f = kovix::Form::descriptor()->FindFieldByName(name);
  if (f == nullptr) throw EngineError(std::string("this engine's Form message has no field ") + name);
  return f;
}

}  // namespace

void Scene::Apply(kovix::Kobj kobj) {
  kobj.clear_opcode();
  kobj.clear_debug();
  auto it = objects_.find(kobj.id());
  if (it == objects_.end()) {
    uint64_t seq = next_seq_++;
    order_[seq] = kobj.id();
    uint64_t id = kobj.id();
    objects_.emplace(id, Entry{seq, std::move(kobj)});
    return;
  }
  MergeInto(&kobj, &it->second.kobj);
}

size_t Scene::Remove(uint64_t id) {
  if (objects_.find(id) == objects_.end()) return 0;
  std::set<uint64_t> gone{id};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [oid, entry] : objects_) {
      if (!gone.count(oid) && entry.kobj.has_panel_id() && gone.count(entry.kobj.panel_id().value())) {
        gone.insert(oid);
        grew = true;
      }
    }
  }
  for (uint64_t oid : gone) {
    auto it = objects_.find(oid);
    order_.erase(it->second.seq);
    objects_.erase(it);
  }
  return gone.size();
}

void Scene::Wipe() {
  objects_.clear();
  order_.clear();
}

const kovix::Kobj* Scene::Find(uint64_t id) const {
  auto it = objects_.find(id);
  return it == objects_.end() ? nullptr : &it->second.kobj;
}

std::vector<const kovix::Kobj*> Scene::Objects() const {
  std::vector<const kovix::Kobj*> out;
  out.reserve(order_.size());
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
  opts.preserve_proto_field_names = true;
  std::string json;
  auto status = google::protobuf::util::MessageToJsonString(snap, &json, opts);
  if (!status.ok()) throw EngineError("cannot write the scene as JSON: " + status.ToString());
  return json;
}

void Scene::Save(const std::string& path) const {
  std::string bytes;
  if (!ToSnapshot().SerializeToString(&bytes)) throw EngineError("cannot encode the scene");
  std::string tmp = path + ".tmp-" + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw EngineError("cannot save the scene to " + path + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  int err = done == bytes.size() ? 0 : errno;
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    unlink(tmp.c_str());
    throw EngineError("cannot save the scene to " + path + ": " + std::strerror(err));
  }
}

std::vector<uint64_t> Scene::LoadFile(const std::string& path, std::optional<uint64_t> panel,
                                      const std::vector<std::string>& tags) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EngineError("cannot open " + path + ": " + std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  kovix::Snapshot snap;
  if (!snap.ParseFromString(buf.str())) throw EngineError(path + " is not a scene file");

  std::set<uint64_t> in_file;
  for (const auto& k : snap.kobj_pack()) in_file.insert(k.id());
  std::vector<uint64_t> applied;
  std::set<uint64_t> seen;
  for (kovix::Kobj& k : *snap.mutable_kobj_pack()) {
    if (!tags.empty() && std::find(tags.begin(), tags.end(), k.name()) == tags.end() &&
        std::find(tags.begin(), tags.end(), std::to_string(k.id())) == tags.end()) {
      continue;
    }
    if (seen.insert(k.id()).second) applied.push_back(k.id());
    if (k.opcode() == kovix::REMOVE) {
      Remove(k.id());
      continue;
    }
    if (panel && (!k.has_panel_id() || !in_file.count(k.panel_id().value()))) {
      k.mutable_panel_id()->set_value(*panel);
    }
    Apply(std::move(k));
  }
  return applied;
}

std::vector<uint64_t> Scene::ChildrenOf(std::optional<uint64_t> parent) const {
  std::vector<uint64_t> out;
  for (const auto& [seq, id] : order_) {
    const kovix::Kobj& k = objects_.at(id).kobj;
    bool top = !k.has_panel_id() || objects_.find(k.panel_id().value()) == objects_.end() ||
               k.panel_id().value() == id;
    if (parent ? (!top && k.panel_id().value() == *parent) : top) out.push_back(id);
  }
  return out;
}

void Scene::FillForm(std::optional<uint64_t> node, bool with_data, bool nested_data, Message* form) const {
  const Reflection* r = form->GetReflection();
  const kovix::Kobj* k = node ? Find(*node) : nullptr;
  std::string type = k ? k->type() : kRootName;
  std::string name = k ? k->name() : kRootName;
  r->SetString(form, FormField("type"), type);
  if (k) {
    const kovix::Kobj* parent = k->has_panel_id() ? Find(k->panel_id().value()) : nullptr;
    r->SetString(form, FormField("parent_name"), parent && parent != k ? parent->name() : kRootName);
  }
  if (with_data) {
    std::vector<double> values;
    std::vector<std::string> words{type, name};
    if (k) {
      std::vector<std::string> keys;
      for (const auto& [key, v] : k->transformation()) keys.push_back(key);
      std::sort(keys.begin(), keys.end());
      for (const auto& key : keys) {
        const kovix::Vec4& v = k->transformation().at(key);
        values.insert(values.end(), {v.x(), v.y(), v.z(), v.w()});
      }
      const google::protobuf::OneofDescriptor* data = k->GetDescriptor()->FindOneofByName("data");
      if (const FieldDescriptor* f = k->GetReflection()->GetOneofFieldDescriptor(*k, data)) {
        Collect(k->GetReflection()->GetMessage(*k, f), &values, &words);
      }
    } else {
      values.push_back(static_cast<double>(objects_.size()));
    }
    for (double v : values) r->AddDouble(form, FormField("values"), v);
    for (const auto& w : words) r->AddString(form, FormField("words"), w);
  }
  const FieldDescriptor* subforms = FormField("subforms");
  for (uint64_t child : ChildrenOf(node)) {
    Message* sub = r->AddMessage(form, subforms);
    if (nested_data) {
      FillForm(child, true, true, sub);
    } else {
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
  bool children_data = qr->GetBool(asked, FormField("has_subform_data"));

  kovix::Kobj reply;
  reply.set_id(query.id());
  reply.set_type(query.type());
  reply.set_name(query.name());
  Message* answer = reply.mutable_form();

  std::optional<uint64_t> found;
  bool root = kind.empty() || kind == kRootName;
  if (!root) {
    // Breadth first from the root, siblings in creation order: the first node of that type, else of
    // that name.
    std::vector<uint64_t> by_name;
    std::deque<std::optional<uint64_t>> queue{std::nullopt};
    while (!queue.empty() && !found) {
      auto node = queue.front();
      queue.pop_front();
      for (uint64_t c : ChildrenOf(node)) {
        const kovix::Kobj* k = Find(c);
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
      answer->GetReflection()->SetString(answer, FormField("type"), kind);
      return reply;  // no such node: an answer with no words
    }
  }
  FillForm(found, true, children_data, answer);
  return reply;
}

}  // namespace kovix_engine
