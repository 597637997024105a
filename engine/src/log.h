// Diagnostics on standard error; warnings and errors by default, everything with --verbose.
#pragma once

#include <string>

namespace kovix_engine {

enum class Level { kInfo, kWarning, kError };

void SetVerbose(bool verbose);
void Log(Level level, const std::string& text);

}  // namespace kovix_engine
