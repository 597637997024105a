/*
 * Writes tagged lines to standard error, dropping info lines unless SetVerbose(true) set the
 * file-local flag.
 */
#include "log.h"

#include <iostream>

namespace kovix_engine {
namespace {
bool verbose = false;
}

void SetVerbose(bool v) { verbose = v; }

void Log(Level level, const std::string& text) {
  if (level == Level::kInfo && !verbose) return;
  const char* tag = level == Level::kInfo ? "info" : level == Level::kWarning ? "warning" : "error";
  std::cerr << "kovix-engine: " << tag << ": " << text << std::endl;
}

}  // namespace kovix_engine
