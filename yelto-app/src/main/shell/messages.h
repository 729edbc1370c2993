// The messages of the two work channels that start-up creates: jobs for the worker, and watch
// commands for the watch-control thread.
#pragma once

#include <string>
#include <variant>

namespace yelto::app {

// Holds one kind of work at a time in v. Equality compares the kind first and then its fields:
// UpsertFile{"a"} and RemoveFile{"a"} differ though their text matches, while two Reindex jobs are
// equal.
struct Job {
  struct IndexFolder { std::string folder; bool operator==(const IndexFolder&) const = default; };
  struct UpsertFile { std::string path; bool operator==(const UpsertFile&) const = default; };
  struct RemoveFile { std::string path; bool operator==(const RemoveFile&) const = default; };
  struct RemoveFolder { std::string folder; bool operator==(const RemoveFolder&) const = default; };
  struct Reindex { bool operator==(const Reindex&) const = default; };
  struct Rebuild { bool operator==(const Rebuild&) const = default; };
  struct IndexPst { std::string path; bool operator==(const IndexPst&) const = default; };
  struct RemovePst { std::string path; bool operator==(const RemovePst&) const = default; };
  struct SyncOutlook { bool full = false; bool operator==(const SyncOutlook&) const = default; };
  // The first alternative is what a default-made Job holds: an IndexFolder with an empty folder,
  // not an idle job.
  std::variant<IndexFolder, UpsertFile, RemoveFile, RemoveFolder, Reindex, Rebuild, IndexPst, RemovePst, SyncOutlook> v;
  bool operator==(const Job&) const = default;
};

// A command left at its defaults asks to watch, so a sender that wants the opposite must set kind.
struct WatchCommand {
  enum class Kind { Watch, Unwatch };
  Kind kind = Kind::Watch;
  std::string folder;
  bool operator==(const WatchCommand&) const = default;
};

}  // namespace yelto::app
