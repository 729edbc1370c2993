// Fixture access for the extraction tests.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "yelto-extract/tests/xlsx_builder.h"

namespace yelto::extract::testing {

// A memory figure of this process from /proc/self/status ("VmRSS:", or "VmHWM:" for the peak
// since the last reset_peak_memory()), in bytes.
inline std::uint64_t memory_figure(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size())) * 1024;
  }
  return 0;
}
inline void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

inline std::string fixture_path(const std::string& name) {
  return std::string(KEL_EXTRACT_FIXTURES) + "/" + name;
}

inline std::string read_fixture(const std::string& name) {
  std::ifstream in(fixture_path(name), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace yelto::extract::testing
