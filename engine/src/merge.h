// Field-wise merge of protobuf messages, generic over every payload.
#pragma once

#include <google/protobuf/message.h>

namespace kovix_engine {

// Moves every field that `src` carries into `dst` (both of one type); `src` is left in an unspecified state.
//   - a field is carried when set (repeated: non-empty; proto3 scalar: non-default; message: present);
//   - nested messages present on both sides merge field by field, except value types (wrappers,
//     Timestamp, Vec3, Vec4), which are replaced whole;
//   - maps merge per key, the incoming entry replacing the stored one;
//   - repeated fields and oneof members are replaced whole, except that a message whose "append"
//     field (bool or BoolValue) is true appends its repeated scalars to the held ones; the flag
//     itself is not kept (`dst` holds none before the merge and none after it);
//   - fields that `src` does not carry keep their value in `dst`;
//   - in the chart payloads (Chart, OldChart, SolidChart, ArrayView), whose client sends its settings
//     whole with every message, plain proto3 scalars are carried whenever the payload is, so a
//     setting switched back to its default (false, 0, "") reaches the stored state.
void MergeInto(google::protobuf::Message* src, google::protobuf::Message* dst);

// Clears, at every depth, the fields that instruct one message rather than describe the object
// ("append"), so that a stored object never repeats them when saved and loaded again.
void DropInstructions(google::protobuf::Message* m);

}  // namespace kovix_engine
