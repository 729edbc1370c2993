/*
 * Parses mountinfo text into sets of mount points and answers questions about them. Lines are cut
 * at single spaces, field 0 being the mount id and field 4 the mount point, whose octal escapes
 * are decoded only after the cut, so a space in a path cannot shift the fields. The table is
 * ordered by mount point and then id, and the comparison of two tables relies on that order. Only
 * the two functions taking a descriptor do any reading; the rest work on text or tables already in
 * memory.
 */
#include "morvane-common/mount_table.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <iterator>

#include "morvane-common/posix_file.h"

namespace morvane::common {

namespace {

// The `n`-th field (from 0) of a line whose fields are separated by single spaces; none past its end.
std::optional<std::string_view> field(std::string_view line, int n) {
  // Drops one field per turn: for "36 35 98:0 / /mnt rw" and n = 4 the line left is "/mnt rw", and
  // the field returned is "/mnt".
  for (int i = 0; i < n; ++i) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    line.remove_prefix(space + 1);
  }
  const std::size_t end = line.find(' ');
  // For the last field `end` is npos, and substr then takes the rest of the line.
  return line.substr(0, end);
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes a space, a tab, a line feed and a backslash of a path as "\" and three octal
// digits.
std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound keeps all three digits inside the text; a backslash without three octal digits
    // after it is copied as it stands.
    if (text[i] == '\\' && i + 3 < text.size() && is_octal(text[i + 1]) && is_octal(text[i + 2]) &&
        is_octal(text[i + 3])) {
      // "\040" gives (0 << 6) | (4 << 3) | 0 = 32, a space.
      out.push_back(static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) | (text[i + 3] - '0')));
      // Skips the three digits; the loop's own step skips the backslash.
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

MountTable parse_mount_table(std::string_view text) {
  MountTable mounts;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    // A last line without a line feed consumes all the text, which ends the loop.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    const std::optional<std::string_view> id_text = field(line, 0);
    const std::optional<std::string_view> point = field(line, 4);
    if (!id_text || !point || point->empty() || (*point)[0] != '/') continue;
    std::uint64_t id = 0;
    const auto [end, error] = std::from_chars(id_text->data(), id_text->data() + id_text->size(), id);
    // The number must fill the whole field: "12x" stops early and is left out, as is an id too
    // large for 64 bits.
    if (error != std::errc() || end != id_text->data() + id_text->size()) continue;
    mounts.emplace(unescape(*point), id);
  }
  return mounts;
}

std::vector<std::string> changed_mount_points(const MountTable& before, const MountTable& after) {
  MountTable changed;
  // A mount replaced at the same point differs in its id, so ("/mnt/a", 40) and ("/mnt/a", 52)
  // both land in `changed`.
  std::set_symmetric_difference(before.begin(), before.end(), after.begin(), after.end(),
                                std::inserter(changed, changed.end()));
  std::vector<std::string> points;
  for (const auto& [point, id] : changed) {
    // Entries for one point are neighbours in the sorted set, so comparing with the last one kept
    // is enough to drop repeats.
    if (points.empty() || points.back() != point) points.push_back(point);
  }
  return points;
}

std::optional<std::string> read_mount_text(int fd) {
  // The descriptor keeps its position between calls; without the seek a second read would start
  // where the first ended.
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  auto bytes = posix::read_to_end(fd);
  if (!bytes.ok()) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

std::optional<MountTable> read_mount_table(int fd) {
  std::optional<std::string> text = read_mount_text(fd);
  if (!text) return std::nullopt;
  return parse_mount_table(*text);
}

bool is_served_file_system(std::string_view type) {
  // "fuse", "fuse.sshfs", "fuse.gvfsd-fuse"…: a process serves each call; "fuseblk" is a disk.
  if (type == "fuse" || type.starts_with("fuse.")) return true;
  static constexpr std::string_view kNetwork[] = {"nfs",  "nfs4",   "cifs",      "smb3",   "smbfs",
                                                  "9p",   "ceph",   "glusterfs", "afs",    "ncpfs",
                                                  "coda", "lustre", "davfs",     "orangefs"};
  return std::find(std::begin(kNetwork), std::end(kNetwork), type) != std::end(kNetwork);
}

std::set<std::string> served_mount_points(std::string_view text) {
  std::set<std::string> served;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    // The optional fields end at a lone "-"; the file system's type follows it.
    const std::size_t dash = line.find(" - ");
    const std::optional<std::string_view> point = field(line, 4);
    if (dash == std::string_view::npos || !point || point->empty() || (*point)[0] != '/') continue;
    // The number of optional fields varies, so the type is found from the separator: after " - "
    // in "... - nfs4 host:/x rw" field 0 is "nfs4".
    const std::optional<std::string_view> type = field(line.substr(dash + 3), 0);
    if (type && is_served_file_system(*type)) served.insert(unescape(*point));
  }
  return served;
}

std::string mount_point_holding(const MountTable& table, std::string_view path) {
  std::string_view best = "/";
  for (const auto& [point, id] : table) {
    // Only a strictly longer point can win. Passing starts_with also means the path is at least as
    // long as the point, so once equal sizes are ruled out below, path[point.size()] is in range.
    if (point.size() <= best.size() || !path.starts_with(point)) continue;
    // A mount at "/mnt/a" holds "/mnt/a" and "/mnt/a/x", not "/mnt/ab"; "/" holds everything.
    if (path.size() == point.size() || point.back() == '/' || path[point.size()] == '/') best = point;
  }
  // `best` may view a string inside the table, so the caller gets a copy.
  return std::string(best);
}

}  // namespace morvane::common
