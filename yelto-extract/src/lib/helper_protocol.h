// Frames between the program and its extraction helper process (yelto-extract-helper), over one
// stream socket. Both ends are built from this tree, so the length is in the machine's byte order.
//
//   request:  1 byte job (1 PDF, 2 legacy workbook, 3 Word, 4 PowerPoint, 5 Excel workbook),
//             8 bytes payload length, the file's bytes
//   response: 1 byte status (0 text, 1 error, 2 read failed, 3 text read in part), 8 bytes payload
//             length, UTF-8 text or error text; for a text read in part, 8 bytes length of why the
//             rest could not be read, that reason (UTF-8, at most kMaxPartialReason bytes), then the text
//
// "Read failed" answers a file the helper could not read (a read of it failed: a disk or a share
// failing), which says nothing of its content; "error" is a reader's refusal of the bytes it read.
//
// A job byte with kFromFile set carries no payload (length 0): the file itself comes as an open
// descriptor passed with the header (SCM_RIGHTS), and the helper reads it from there, so a large
// file is never copied through the program's memory. The helper reads every byte the file stores
// before its reader starts, and sends the one byte kFileRead once it has, before the response; a
// read that fails gets the "read failed" response at once, without it. So a helper that passes its
// time before kFileRead is waiting for the disk or the share (its read never ended), and one that
// passes it after is busy in its reader. Unless the reader reads the file itself (the helper kept
// no copy of it: a file larger than the copy's limit, say), which it says by kFileReadUncopied in
// place of kFileRead: that reader may wait for the disk or the share too. While it reads the file
// (before kFileRead or kFileReadUncopied), the helper says how far it got after each block: the one
// byte kProgress and 8 bytes, the offset it reached, so that a slow share that still answers is never
// taken for one that stopped (and where one stopped is known). A helper first sends the one byte kReady once
// it has started (libraries loaded, limits set), so that its start-up never counts against a
// file's time limit. It answers each request before reading the next; it ends at the end of its
// input.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "yelto-extract/src/lib/helper_test_inputs.h"

namespace yelto::extract::helper_protocol {

enum class Job : std::uint8_t { Pdf = 1, Xls = 2, Docx = 3, Pptx = 4, Xlsx = 5 };
inline constexpr std::uint8_t kFromFile = 0x80;
enum class Status : std::uint8_t { Text = 0, Error = 1, ReadFailed = 2, Partial = 3 };

inline constexpr std::size_t kHeaderSize = 9;
inline constexpr unsigned char kReady = 'R';
// Never the first byte of a response (a status).
inline constexpr unsigned char kFileRead = 'F';
inline constexpr unsigned char kFileReadUncopied = 'f';
inline constexpr unsigned char kProgress = 'P';
inline constexpr std::size_t kProgressSize = 9;

inline void write_header(std::uint8_t code, std::uint64_t length, unsigned char out[kHeaderSize]) {
  out[0] = code;
  std::memcpy(out + 1, &length, sizeof length);
}

inline void read_header(const unsigned char in[kHeaderSize], std::uint8_t& code,
                        std::uint64_t& length) {
  code = in[0];
  std::memcpy(&length, in + 1, sizeof length);
}

// The payload of a Partial response: why the rest of the file could not be read, then the text.
inline std::string partial_payload(std::string_view why, std::string_view text) {
  std::string out(sizeof(std::uint64_t), '\0');
  const std::uint64_t length = why.size();
  std::memcpy(out.data(), &length, sizeof length);
  out.append(why);
  out.append(text);
  return out;
}

// The reason and the text of a Partial response's payload; none when it is not one (the answer is
// outside input: its reason's length is checked against the payload, and against the reason's limit).
struct PartialPayload {
  std::string_view why;
  std::string_view text;
};
inline std::optional<PartialPayload> split_partial_payload(std::string_view payload, std::size_t max_why) {
  std::uint64_t length = 0;
  if (payload.size() < sizeof length) return std::nullopt;
  std::memcpy(&length, payload.data(), sizeof length);
  payload.remove_prefix(sizeof length);
  if (length > max_why || length > payload.size()) return std::nullopt;
  return PartialPayload{payload.substr(0, static_cast<std::size_t>(length)),
                        payload.substr(static_cast<std::size_t>(length))};
}

}  // namespace yelto::extract::helper_protocol
