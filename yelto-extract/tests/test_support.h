// Fixture access for the extraction tests.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace yelto::extract::testing {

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
