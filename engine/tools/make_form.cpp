// Writes a .kvx form file from its text description: make_form IN.txtpb OUT.kvx
// The description is a kovix.Snapshot in protobuf text format.

#include <google/protobuf/text_format.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "kovix/proto/snapshot.pb.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: make_form IN.txtpb OUT.kvx\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "make_form: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  kovix::Snapshot snap;
  if (!google::protobuf::TextFormat::ParseFromString(text.str(), &snap)) {
    std::cerr << "make_form: " << argv[1] << " is not a valid kovix.Snapshot in text format\n";
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  if (!snap.SerializeToOstream(&out) || !out.flush()) {
    std::cerr << "make_form: cannot write " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
