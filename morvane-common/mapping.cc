// Read-only file mappings and what happens when a read of one faults.
//
// A read of a mapped page that the system cannot fill (the file was cut short under the mapping,
// or the disk returned an error) raises SIGBUS in the reading thread, which by default ends the
// whole process. Here a SIGBUS handler, installed with the first mapping, looks the faulting
// address up among the live mappings; when it falls in one, the handler marks that mapping
// faulted and maps anonymous zero pages over the whole of it (MAP_FIXED), and returns: the
// faulting instruction runs again and reads zeros. Faults anywhere else go to the handler that
// was installed before (the sanitizers' report, or the default action: the process ends as it
// always did).
//
// Why this and not the other usual forms:
// - A per-thread sigsetjmp guard that jumps out of the faulting read cannot be placed around the
//   engine's reads: they are everywhere (transducers, postings, columns, the document store read
//   the mapped bytes in place), and a jump over C++ frames skips their destructors and leaves
//   locks held.
// - Positioned reads (pread) instead of mappings would copy every byte read and give up the
//   shared mapping every reader of a file uses; a fault can land in any part of any file.
// Replacing the pages keeps every read where it is: decoders see zeros, which they must already
// survive (file bytes are outside input), and the searcher, merge or delete pass that read them
// asks faulted() once it is done and returns an error instead of its result.
//
// Why it is sound with threads:
// - The handler only reads lock-free atomics, stores one flag and calls mmap and sigaction. mmap
//   is not on POSIX's list of async-signal-safe calls, but on Linux it is a plain system call
//   that takes no user-space lock and touches no heap; errno is saved and restored.
// - The live mappings sit in slots that are never freed (chunks of slots, only ever added at the
//   head of a list), so the handler never follows a dangling pointer. A slot's address range is
//   published after the mmap and withdrawn before the munmap, under a sequence number (odd while
//   it changes): the handler skips a slot whose number is odd or changed while it read the range.
//   The mapping a fault lands in is alive for the whole fault (the faulting thread reads through
//   a reference to it), so its slot is stable, and no other stable slot can hold its addresses.
// - Several threads may fault on one mapping at once: each maps the same zero pages again, which
//   changes nothing. Threads reading other pages of it from then on read zeros too, after the
//   flag was set (the flag is stored before the mmap): whoever checks after reading sees it.
// - Zero pages stay until the mapping is dropped; munmap of its range removes them with it.
#include <signal.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "morvane-common/posix_file.h"

namespace morvane::common::posix {

struct MappingSlot {
  // Claimed by a live mapping.
  std::atomic<bool> taken{false};
  // Odd while the range below changes.
  std::atomic<std::uint64_t> seq{0};
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> faulted{false};
};

namespace {

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free &&
                  std::atomic<std::uintptr_t>::is_always_lock_free,
              "the fault handler reads the slots without a lock");

constexpr std::size_t kSlotsPerChunk = 256;

struct SlotChunk {
  MappingSlot slots[kSlotsPerChunk];
  // Set before the chunk is published, never changed after.
  SlotChunk* next = nullptr;
};

// The newest chunk; chunks are never freed.
std::atomic<SlotChunk*> chunks{nullptr};
// What SIGBUS did before the handler was installed; written once, before the installation.
struct sigaction previous_action;
std::once_flag install_once;

MappingSlot* take_slot() {
  for (SlotChunk* c = chunks.load(); c != nullptr; c = c->next) {
    for (MappingSlot& s : c->slots) {
      bool free = false;
      if (!s.taken.load(std::memory_order_relaxed) && s.taken.compare_exchange_strong(free, true)) return &s;
    }
  }
  auto* chunk = new SlotChunk;
  chunk->slots[0].taken.store(true);
  SlotChunk* head = chunks.load();
  do {
    chunk->next = head;
  } while (!chunks.compare_exchange_weak(head, chunk));
  return &chunk->slots[0];
}

void set_range(MappingSlot& slot, std::uintptr_t begin, std::uintptr_t end) {
  slot.seq.fetch_add(1);
  slot.faulted.store(false);
  slot.begin.store(begin);
  slot.end.store(end);
  slot.seq.fetch_add(1);
}

// The live mapping holding `addr`, if any.
MappingSlot* slot_holding(std::uintptr_t addr) {
  for (SlotChunk* c = chunks.load(); c != nullptr; c = c->next) {
    for (MappingSlot& s : c->slots) {
      const std::uint64_t seq = s.seq.load();
      if (seq % 2 == 1) continue;
      const std::uintptr_t begin = s.begin.load();
      const std::uintptr_t end = s.end.load();
      if (s.seq.load() == seq && begin <= addr && addr < end) return &s;
    }
  }
  return nullptr;
}

void forward(int sig, siginfo_t* info, void* context) {
  if ((previous_action.sa_flags & SA_SIGINFO) != 0) {
    previous_action.sa_sigaction(sig, info, context);
    return;
  }
  if (previous_action.sa_handler == SIG_DFL || previous_action.sa_handler == SIG_IGN) {
    // The faulting read runs again and now takes the default action: a fault cannot be ignored.
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(sig, &default_action, nullptr);
    return;
  }
  previous_action.sa_handler(sig);
}

void on_bus_error(int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  MappingSlot* slot = info != nullptr && info->si_code == BUS_ADRERR
                          ? slot_holding(reinterpret_cast<std::uintptr_t>(info->si_addr))
                          : nullptr;
  if (slot != nullptr) {
    slot->faulted.store(true);
    const std::uintptr_t begin = slot->begin.load();
    void* zeros = ::mmap(reinterpret_cast<void*>(begin), slot->end.load() - begin, PROT_READ,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    errno = saved_errno;
    if (zeros != MAP_FAILED) return;
  }
  forward(sig, info, context);
  errno = saved_errno;
}

void install_handler() {
  if (::sigaction(SIGBUS, nullptr, &previous_action) != 0) return;
  struct sigaction action = {};
  action.sa_sigaction = on_bus_error;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  // Without the handler a fault ends the process, as it did before: nothing else to do.
  ::sigaction(SIGBUS, &action, nullptr);
}

}  // namespace

Mapping::Mapping(const void* addr, std::size_t len) : addr_(addr), len_(len) {
  if (len_ == 0) return;
  std::call_once(install_once, install_handler);
  slot_ = take_slot();
  const auto begin = reinterpret_cast<std::uintptr_t>(addr_);
  set_range(*slot_, begin, begin + len_);
}

Mapping::~Mapping() {
  if (slot_ != nullptr) {
    // Withdrawn before the pages go: the handler never finds a range the system may hand out again.
    set_range(*slot_, 0, 0);
    slot_->taken.store(false);
  }
  if (len_ != 0) ::munmap(const_cast<void*>(addr_), len_);
}

bool Mapping::faulted() const { return slot_ != nullptr && slot_->faulted.load(); }

}  // namespace morvane::common::posix
