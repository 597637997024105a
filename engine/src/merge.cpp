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

bool IsValueType(const Descriptor* d) {
  const std::string& full = d->full_name();
  return full.rfind("google.protobuf.", 0) == 0 || full == "kovix.Vec3" || full == "kovix.Vec4";
}

bool Carried(const Message& m, const FieldDescriptor* f) {
  const Reflection* r = m.GetReflection();
  return f->is_repeated() ? r->FieldSize(m, f) > 0 : r->HasField(m, f);
}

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
    const Message& entry = src.GetReflection()->GetRepeatedMessage(src, f, i);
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

// Payloads whose client sends its settings whole with every message: their plain scalars are carried
// whenever the payload is, default values included.
bool IsStanding(const Descriptor* d) {
  const std::string& full = d->full_name();
  return full == "kovix.Chart" || full == "kovix.OldChart" || full == "kovix.SolidChart" ||
         full == "kovix.ArrayView";
}

// True when `m` has a field "append" (bool or BoolValue) set to true.
bool AsksToAppend(const Message& m) {
  const FieldDescriptor* f = m.GetDescriptor()->FindFieldByName("append");
  if (f == nullptr || f->is_repeated()) return false;
  const Reflection* r = m.GetReflection();
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_BOOL) return r->GetBool(m, f);
  if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
      f->message_type()->full_name() == "google.protobuf.BoolValue" && r->HasField(m, f)) {
    const Message& v = r->GetMessage(m, f);
    return v.GetReflection()->GetBool(v, v.GetDescriptor()->FindFieldByName("value"));
  }
  return false;
}

// Appends element `k` of the repeated scalar field `f` of `src` to the same field of `dst`.
void AppendOne(const Message& src, const FieldDescriptor* f, int k, Message* dst) {
  const Reflection* s = src.GetReflection();
  const Reflection* r = dst->GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: r->AddInt32(dst, f, s->GetRepeatedInt32(src, f, k)); break;
    case FieldDescriptor::CPPTYPE_INT64: r->AddInt64(dst, f, s->GetRepeatedInt64(src, f, k)); break;
    case FieldDescriptor::CPPTYPE_UINT32: r->AddUInt32(dst, f, s->GetRepeatedUInt32(src, f, k)); break;
    case FieldDescriptor::CPPTYPE_UINT64: r->AddUInt64(dst, f, s->GetRepeatedUInt64(src, f, k)); break;
    case FieldDescriptor::CPPTYPE_FLOAT: r->AddFloat(dst, f, s->GetRepeatedFloat(src, f, k)); break;
    case FieldDescriptor::CPPTYPE_DOUBLE: r->AddDouble(dst, f, s->GetRepeatedDouble(src, f, k)); break;
    case FieldDescriptor::CPPTYPE_BOOL: r->AddBool(dst, f, s->GetRepeatedBool(src, f, k)); break;
    case FieldDescriptor::CPPTYPE_ENUM: r->AddEnumValue(dst, f, s->GetRepeatedEnumValue(src, f, k)); break;
    case FieldDescriptor::CPPTYPE_STRING: r->AddString(dst, f, s->GetRepeatedString(src, f, k)); break;
    default: break;
  }
}

void Merge(Message* src, Message* dst, bool standing) {
  const Descriptor* d = dst->GetDescriptor();
  const Reflection* r = dst->GetReflection();
  standing = standing || IsStanding(d);
  bool append = AsksToAppend(*src);
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    bool plain_scalar = !f->is_repeated() && !f->has_presence();
    if (!Carried(*src, f) && !(standing && plain_scalar)) continue;
    if (f->is_map()) {
      MergeMap(*src, dst, f);
    } else if (!f->is_repeated() && f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
               !IsValueType(f->message_type()) && r->HasField(*dst, f)) {
      Merge(r->MutableMessage(src, f), r->MutableMessage(dst, f), standing);
    } else if (append && f->is_repeated() && f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
      for (int k = 0; k < r->FieldSize(*src, f); ++k) AppendOne(*src, f, k, dst);
    } else {
      r->SwapFields(src, dst, {f});
    }
  }
}

bool IsInstruction(const FieldDescriptor* f) {
  return f->name() == "append" && !f->is_repeated() &&
         (f->cpp_type() == FieldDescriptor::CPPTYPE_BOOL ||
          (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
           f->message_type()->full_name() == "google.protobuf.BoolValue"));
}

}  // namespace

void MergeInto(Message* src, Message* dst) {
  Merge(src, dst, false);
  DropInstructions(dst);
}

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
