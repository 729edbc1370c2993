// Document records for the index tests: a file or a mail with owned texts, as the extraction
// hands them to the index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace yelto::state::testing {

// A document record with owned texts (DocumentFields borrows them).
struct Doc {
  std::string id;
  std::string title;
  std::string body;
  std::string uri;
  std::optional<std::string> ext;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::string> folder;
  std::optional<std::int64_t> modified_ms;
  std::optional<std::uint64_t> size;
  bool has_att = false;
  std::uint8_t source = 0;
};

inline Doc file(std::string id, std::string body, std::int64_t modified_ms, std::uint64_t size) {
  Doc d;
  d.id = id;
  d.uri = id;
  d.title = id.substr(id.rfind('/') + 1);
  d.body = std::move(body);
  const size_t dot = d.title.rfind('.');
  if (dot != std::string::npos) d.ext = d.title.substr(dot + 1);
  d.folder = id.substr(0, id.rfind('/'));
  d.modified_ms = modified_ms;
  d.size = size;
  return d;
}

inline Doc mail(std::string id, std::string subject, std::string body, std::string from, std::string to,
                std::int64_t modified_ms, bool has_att) {
  Doc d;
  d.id = id;
  d.uri = id;
  d.title = std::move(subject);
  d.body = std::move(body);
  d.from = std::move(from);
  d.to = std::move(to);
  d.folder = "Bandeja de entrada";
  d.modified_ms = modified_ms;
  d.has_att = has_att;
  d.source = 1;
  return d;
}

}  // namespace yelto::state::testing
