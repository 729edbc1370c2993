// The footer of every file created through the managed directory: a compact JSON record with the
// engine version and the CRC-32 of the payload, its length and a magic number. Layout in
// FORMATS.md. The checksum is not verified on reading: only a mapped file whose time of change or
// status time moved under its readers, or some of whose bytes a reader could not make sense of, is
// checked against it (FooterSeal).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <utility>
#include <vector>

#include "morvane-common/file_slice.h"
#include "morvane-common/io_error.h"
#include "morvane-common/json.h"
#include "morvane/src/directory/crc32.h"
#include "morvane/src/directory/directory.h"
#include "morvane/src/directory/version.h"

namespace morvane::directory {

inline constexpr std::uint32_t kFooterMagic = 1337;
inline constexpr std::uint32_t kFooterMaxJsonLen = 50000;

struct Footer {
  Version version;
  std::uint32_t crc = 0;

  // The compact JSON: {"version":{...},"crc":N}.
  std::string to_json() const;
  // Splits a finished file into its footer and its payload.
  static common::Result<std::pair<Footer, common::FileSlice>, common::IoErrorPtr> extract(const common::FileSlice& file);
  // Reads the footer JSON (object or positional form).
  static common::Result<Footer, common::IoErrorPtr> parse_json(std::string_view text);
};

// What a finished file's footer vouches for: the CRC-32 its payload had when it was written, and
// the footer's own bytes (JSON, the JSON's length, the magic number). Taken from a file's bytes
// when they are mapped, it tells later whether the bytes under the map are still those: another
// program may set a file's times without writing a byte (a backup putting access times back, a
// sync client, touch), or write it over in place with bytes of the same length, even with another
// whole file of the index.
class FooterSeal {
 public:
  // The seal of a file of these bytes; none when they do not end in a readable footer.
  static std::optional<FooterSeal> of(std::span<const std::uint8_t> file);
  // Whether `file` ends in the same footer and its payload has the footer's CRC-32. Reads every
  // byte of it.
  bool holds(std::span<const std::uint8_t> file) const;

 private:
  FooterSeal(std::uint32_t crc, std::vector<std::uint8_t> footer) : crc_(crc), footer_(std::move(footer)) {}
  std::uint32_t crc_;
  std::vector<std::uint8_t> footer_;
};

// The `Version` object: written compactly inside footers and pretty inside meta.json by the
// caller's writer; read from its object or positional form ("struct Version").
void write_version(common::json::Writer& w, const Version& v);
common::json::JsonResult<Version> read_version(common::json::Source& src);

// Hashes every payload byte on its way to the inner writer and writes the footer on terminate.
class FooterProxy final : public TerminatingWrite {
 public:
  explicit FooterProxy(std::unique_ptr<TerminatingWrite> inner) : writer_(std::move(inner)) {}

  common::Result<std::size_t, common::IoErrorPtr> write(std::span<const std::uint8_t> bytes) override;
  IoStatus flush() override;
  IoStatus write_all(std::span<const std::uint8_t> bytes) override;
  IoStatus terminate_ref() override;

 private:
  std::optional<Crc32> hasher_{Crc32{}};
  std::unique_ptr<TerminatingWrite> writer_;
};

}  // namespace morvane::directory
