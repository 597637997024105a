#include "merge.h"

#include <google/protobuf/descriptor.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace kovix_engine {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

bool IsInstruction(const FieldDescriptor* f) {
  return f->name() == "append" && !f->is_repeated() &&
         (f->cpp_type() == FieldDescriptor::CPPTYPE_BOOL ||
          (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
           f->message_type()->full_name() == "google.protobuf.BoolValue"));
}

// What the merge needs to know of a message type, worked out once per type instead of per message.
struct Kind {
  bool value_type = false;  // replaced whole: wrappers, Timestamp, Vec3, Vec4
  // Payloads whose client sends its settings whole with every message: their plain scalars are
  // carried whenever the payload is, default values included.
  bool standing = false;
  const FieldDescriptor* instruction = nullptr;  // its "append" flag (bool or BoolValue), if any
};

const Kind& KindOf(const Descriptor* d) {
  static std::unordered_map<const Descriptor*, Kind> kinds;  // the engine handles one request at a time
  auto it = kinds.find(d);
  if (it != kinds.end()) return it->second;
  Kind kind;
  const std::string& full = d->full_name();
  kind.value_type = full.rfind("google.protobuf.", 0) == 0 || full == "kovix.Vec3" || full == "kovix.Vec4";
  kind.standing = full == "kovix.Chart" || full == "kovix.OldChart" || full == "kovix.SolidChart" ||
                  full == "kovix.ArrayView";
  const FieldDescriptor* append = d->FindFieldByName("append");
  if (append != nullptr && IsInstruction(append)) kind.instruction = append;
  return kinds.emplace(d, kind).first->second;
}

bool IsValueType(const Descriptor* d) { return KindOf(d).value_type; }

std::string MapKey(const Message& entry) {
  const FieldDescriptor* k = entry.GetDescriptor()->map_key();
  const Reflection* r = entry.GetReflection();
  switch (k->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING: return r->GetString(entry, k);
    case FieldDescriptor::CPPTYPE_INT32: return std::to_string(r->GetInt32(entry, k));
    case FieldDescriptor::CPPTYPE_INT64: return std::to_string(r->GetInt64(entry, k));
    case FieldDescriptor::CPPTYPE_UINT32: return std::to_string(r->GetUInt32(entry, k));
    case FieldDescriptor::CPPTYPE_UINT64: return std::to_string(r->GetUInt64(entry, k));
    case FieldDescriptor::CPPTYPE_BOOL: return r->GetBool(entry, k) ? "1" : "0";
    default: return "";
  }
}

void MergeMap(const Message& src, Message* dst, const FieldDescriptor* f) {
  const Reflection* r = dst->GetReflection();
  std::unordered_map<std::string, int> index;
  for (int i = 0; i < r->FieldSize(*dst, f); ++i) index[MapKey(r->GetRepeatedMessage(*dst, f, i))] = i;
  for (int i = 0; i < r->FieldSize(src, f); ++i) {
    const Message& entry = r->GetRepeatedMessage(src, f, i);
    std::string key = MapKey(entry);
    auto it = index.find(key);
    if (it != index.end()) {
      r->MutableRepeatedMessage(dst, f, it->second)->CopyFrom(entry);
    } else {
      index[key] = r->FieldSize(*dst, f);
      r->AddMessage(dst, f)->CopyFrom(entry);
    }
  }
}

// True when the instruction field `f` of `m` is set to true.
bool AsksToAppend(const Message& m, const Reflection* r, const FieldDescriptor* f) {
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_BOOL) return r->GetBool(m, f);
  if (!r->HasField(m, f)) return false;
  const Message& v = r->GetMessage(m, f);
  return v.GetReflection()->GetBool(v, v.GetDescriptor()->field(0));  // BoolValue.value
}

// Appends element `k` of the repeated scalar field `f` of `src` to the same field of `dst`.
void AppendOne(const Message& src, const FieldDescriptor* f, int k, Message* dst, const Reflection* r) {
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: r->AddInt32(dst, f, r->GetRepeatedInt32(src, f, k)); break;
    case FieldDescriptor::CPPTYPE_INT64: r->AddInt64(dst, f, r->GetRepeatedInt64(src, f, k)); break;
    case FieldDescriptor::CPPTYPE_UINT32: r->AddUInt32(dst, f, r->GetRepeatedUInt32(src, f, k)); break;
    case FieldDescriptor::CPPTYPE_UINT64: r->AddUInt64(dst, f, r->GetRepeatedUInt64(src, f, k)); break;
    case FieldDescriptor::CPPTYPE_FLOAT: r->AddFloat(dst, f, r->GetRepeatedFloat(src, f, k)); break;
    case FieldDescriptor::CPPTYPE_DOUBLE: r->AddDouble(dst, f, r->GetRepeatedDouble(src, f, k)); break;
    case FieldDescriptor::CPPTYPE_BOOL: r->AddBool(dst, f, r->GetRepeatedBool(src, f, k)); break;
    case FieldDescriptor::CPPTYPE_ENUM: r->AddEnumValue(dst, f, r->GetRepeatedEnumValue(src, f, k)); break;
    case FieldDescriptor::CPPTYPE_STRING: r->AddString(dst, f, r->GetRepeatedString(src, f, k)); break;
    default: break;
  }
}

// Drops the instructions inside the messages that field `f` of `m` holds (nothing for other fields).
void DropInstructionsIn(Message* m, const Reflection* r, const FieldDescriptor* f) {
  if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || f->is_map() || IsValueType(f->message_type())) return;
  if (!f->is_repeated()) {
    if (r->HasField(*m, f)) DropInstructions(r->MutableMessage(m, f));
    return;
  }
  for (int k = 0; k < r->FieldSize(*m, f); ++k) DropInstructions(r->MutableRepeatedMessage(m, f, k));
}

// Merges `src` into `dst`, whose held state carries no instructions, and leaves none in it: only what
// comes from `src` is searched for them.
void Merge(Message* src, Message* dst, bool standing) {
  const Descriptor* d = dst->GetDescriptor();
  const Reflection* r = dst->GetReflection();
  const Kind& kind = KindOf(d);
  standing = standing || kind.standing;
  bool append = kind.instruction != nullptr && AsksToAppend(*src, r, kind.instruction);
  std::vector<const FieldDescriptor*> fields;
  if (standing) {
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      bool plain_scalar = !f->is_repeated() && !f->has_presence();
      bool carried = f->is_repeated() ? r->FieldSize(*src, f) > 0 : r->HasField(*src, f);
      if (carried || plain_scalar) fields.push_back(f);
    }
  } else {
    r->ListFields(*src, &fields);  // exactly the carried fields
  }
  for (const FieldDescriptor* f : fields) {
    if (f->is_map()) {
      MergeMap(*src, dst, f);
    } else if (!f->is_repeated() && f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
               !IsValueType(f->message_type()) && r->HasField(*dst, f)) {
      Merge(r->MutableMessage(src, f), r->MutableMessage(dst, f), standing);
    } else if (append && f->is_repeated() && f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
      for (int k = 0; k < r->FieldSize(*src, f); ++k) AppendOne(*src, f, k, dst, r);
    } else {
      r->SwapFields(src, dst, {f});
      DropInstructionsIn(dst, r, f);
    }
  }
  if (kind.instruction != nullptr) r->ClearField(dst, kind.instruction);
}

}  // namespace

void MergeInto(Message* src, Message* dst) { Merge(src, dst, false); }

void DropInstructions(Message* root) {
  std::vector<Message*> todo{root};
  std::vector<const FieldDescriptor*> fields;
  while (!todo.empty()) {
    Message* m = todo.back();
    todo.pop_back();
    const Reflection* r = m->GetReflection();
    fields.clear();
    r->ListFields(*m, &fields);
    for (const FieldDescriptor* f : fields) {
      if (IsInstruction(f)) {
        r->ClearField(m, f);
      } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && !IsValueType(f->message_type()) &&
                 !f->is_map()) {
        if (!f->is_repeated()) {
          todo.push_back(r->MutableMessage(m, f));
          continue;
        }
        for (int k = 0; k < r->FieldSize(*m, f); ++k) todo.push_back(r->MutableRepeatedMessage(m, f, k));
      }
    }
  }
}

}  // namespace kovix_engine
