/*
 * Appends a trailer to each file on writing and splits it off again on reading. The bytes at the
 * end of a file are the JSON record, its length and the magic number, both little-endian u32, so
 * reading starts from the last 8 bytes and works backwards. The write side hashes the payload as
 * it passes and can only emit the record at termination, when the checksum is final. The seal
 * reuses the read side to remember a file's trailer and later compare other bytes with it.
 */
#include "morvane/src/directory/footer.h"

#include <algorithm>
#include <cstring>

#include "morvane-common/byte_order.h"
#include "morvane-common/byte_reader.h"
#include "morvane-common/fatal.h"
#include "morvane-common/fmt.h"
#include "morvane-common/json.h"

namespace morvane::directory {

namespace json = common::json;
using common::err;
using common::format;
using common::IoErrorKind;
using common::make_io_error;
using common::FileSlice;
using common::Result;
using common::Unit;
using common::IoErrorPtr;

namespace {

}  // namespace

json::JsonResult<Version> read_version(json::Source& src) {
  using json::Presence;
  // Listed in the order write_version emits them; a record lacking one of these fields is an
  // error.
  static constexpr json::BoundField<Version> kFields[] = {
      {"major", Presence::Required, json::member<&Version::major, json::read_u32>},
      {"minor", Presence::Required, json::member<&Version::minor, json::read_u32>},
      {"patch", Presence::Required, json::member<&Version::patch, json::read_u32>},
      {"index_format_version", Presence::Required, json::member<&Version::index_format_version, json::read_u32>}};
  Version v;
  KEL_TRY_STATUS(json::read_bound_record(src, "Version", kFields, v));
  return v;
}

void write_version(json::Writer& w, const Version& v) {
  w.begin_object();
  w.key("major").u64(v.major);
  w.key("minor").u64(v.minor);
  w.key("patch").u64(v.patch);
  w.key("index_format_version").u64(v.index_format_version);
  w.end_object();
}

std::string Footer::to_json() const {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  // The key leaves the writer waiting for a value, which write_version supplies as a nested
  // object.
  w.begin_object().key("version");
  write_version(w, version);
  w.key("crc").u64(crc).end_object();
  return out;
}

Result<Footer, IoErrorPtr> Footer::parse_json(std::string_view text) {
  static constexpr json::BoundField<Footer> kFields[] = {
      {"version", json::Presence::Required, json::member<&Footer::version, read_version>},
      {"crc", json::Presence::Required, json::member<&Footer::crc, json::read_u32>}};
  Footer f;
  auto parsed = json::read_text(text, [&](json::Source& src) -> json::JsonResult<Unit> {
    KEL_TRY_STATUS(json::read_bound_record(src, "Footer", kFields, f));
    return Unit{};
  });
  if (!parsed.ok()) {
    const auto& e = parsed.error();
    // JSON that stops early is reported as a truncated file, other parse failures as bad data.
    return err(make_io_error(
        e.category == json::Category::Eof ? IoErrorKind::UnexpectedEof : IoErrorKind::InvalidData,
        e.to_string()));
  }
  return f;
}

// Checks run from cheap to costly, and each bounds the next read. The format version is left to
// the caller, as ManagedDirectory::open_read does.
Result<std::pair<Footer, FileSlice>, IoErrorPtr> Footer::extract(const FileSlice& file) {
  const std::size_t len = file.len();
  if (len < 8) {
    // Fewer than 4 bytes cannot hold the magic; 4 to 7 bytes cannot hold length and magic.
    if (len < 4) {
      return err(make_io_error(IoErrorKind::UnexpectedEof,
                               format("File corrupted. The file is smaller than 4 bytes (len={}).", len)));
    }
    return err(make_io_error(IoErrorKind::UnexpectedEof,
                             format("File corrupted. The file is smaller than 8 bytes (len={}).", len)));
  }
  common::ByteReader tail(KEL_TRY(file.read_bytes_slice(len - 8, len)));
  const std::uint32_t json_len = KEL_TRY(tail.read_u32_le());
  const std::uint32_t magic = KEL_TRY(tail.read_u32_le());
  if (magic != kFooterMagic) {
    return err(make_io_error(
        IoErrorKind::InvalidData,
        "Footer magic byte mismatch. File corrupted or index was created using old an morvane "
        "version which is not supported anymore. Please use morvane 0.15 or above to recreate the "
        "index."));
  }
  // The length comes from the file itself, so it is capped before it decides how much is read.
  if (json_len > kFooterMaxJsonLen) {
    return err(make_io_error(
        IoErrorKind::InvalidData,
        format("Footer seems invalid as it suggests a footer len of {}. File is corrupted, or the "
               "index was created with a different & old version of morvane.",
               json_len)));
  }
  // With len 200 and json_len 92, footer_len is 100: the JSON is bytes 100 to 191 and the payload
  // bytes 0 to 99.
  const std::size_t footer_len = std::size_t{json_len} + 8;
  if (len < footer_len) {
    return err(make_io_error(
        IoErrorKind::UnexpectedEof,
        format("File corrupted. The file is smaller than it's footer bytes (len={}).", footer_len)));
  }
  const common::OwnedBytes json_bytes = KEL_TRY(file.read_bytes_slice(len - footer_len, len - 8));
  std::string_view text(reinterpret_cast<const char*>(json_bytes.data()), json_bytes.len());
  Footer footer = KEL_TRY(parse_json(text));
  return std::make_pair(footer, file.slice_to(len - footer_len));
}

std::optional<FooterSeal> FooterSeal::of(std::span<const std::uint8_t> file) {
  // A view that owns nothing: it lives only for this call, while the caller holds the bytes.
  const FileSlice whole = FileSlice::from_owned_bytes(common::OwnedBytes(nullptr, file));
  auto split = Footer::extract(whole);
  if (!split.ok()) return std::nullopt;
  const std::size_t payload = split->second.len();
  // Keeps a copy of the whole trailer, since the caller's bytes may change or go away later.
  return FooterSeal(split->first.crc, std::vector<std::uint8_t>(file.begin() + payload, file.end()));
}

bool FooterSeal::holds(std::span<const std::uint8_t> file) const {
  // Without this check the subtraction below would wrap around for a short file.
  if (file.size() < footer_.size()) return false;
  const std::size_t payload = file.size() - footer_.size();
  // The trailer comparison comes first, so a different footer is rejected without hashing the
  // payload.
  return std::equal(footer_.begin(), footer_.end(), file.begin() + payload) && crc32(file.first(payload)) == crc_;
}

Result<std::size_t, IoErrorPtr> FooterProxy::write(std::span<const std::uint8_t> bytes) {
  KEL_ASSERT(writer_ != nullptr);
  const std::size_t n = KEL_TRY(writer_->write(bytes));
  // Hashes only what the inner writer accepted: if it takes 3 of 10 bytes, the caller offers the
  // other 7 again and they are hashed then. The min keeps first() within the span.
  hasher_->update(bytes.first(std::min(n, bytes.size())));
  return n;
}

IoStatus FooterProxy::flush() {
  KEL_ASSERT(writer_ != nullptr);
  return writer_->flush();
}

IoStatus FooterProxy::write_all(std::span<const std::uint8_t> bytes) {
  // Goes through the base class; handing the bytes straight to writer_->write_all would leave them
  // out of the checksum.
  return TerminatingWrite::write_all(bytes);
}

IoStatus FooterProxy::terminate_ref() {
  KEL_ASSERT(writer_ != nullptr && hasher_.has_value());
  const Footer footer{kEngineVersion, hasher_->finalize()};
  hasher_.reset();
  // Taking the writer out before the first write makes termination one-shot: even after a failure,
  // a later write, flush or terminate_ref stops at its assert.
  std::unique_ptr<TerminatingWrite> inner = std::move(writer_);
  const std::string text = footer.to_json();
  std::uint8_t trailer[8];
  common::store_le<std::uint32_t>(trailer, static_cast<std::uint32_t>(text.size()));
  common::store_le<std::uint32_t>(trailer + 4, kFooterMagic);
  // Written to the inner writer directly, so the checksum covers the payload alone. The order,
  // JSON then length then magic, is the one extract relies on.
  KEL_TRY_STATUS(inner->write_all(as_bytes(text)));
  KEL_TRY_STATUS(inner->write_all(trailer));
  return inner->terminate_ref();
}

}  // namespace morvane::directory
