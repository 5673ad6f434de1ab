#include "vorlane/transport/shm_transport.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "shm_fault_guard.hpp"
#include "vorlane/foundation/thread.hpp"

namespace vorlane::transport {

namespace {

PosixShmError err(PosixShmError::Kind kind, std::string_view text, int e = 0) {
  return {kind, text, e};
}
PosixShmError io(std::string_view step) {
  return err(PosixShmError::Kind::Io, step, errno);
}
PosixShmError segment(std::string_view step) {
  return err(PosixShmError::Kind::Segment, step, errno);
}
PosixShmError invalid(std::string_view text) {
  return err(PosixShmError::Kind::Invalid, text);
}

// Closes a descriptor on every early return.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

std::string hex(const ShmId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(32);
  for (std::uint8_t b : id) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 0xF]);
  }
  return s;
}

bool owned_regular_file(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// Walks to the directory one name at a time, each opened below the descriptor of the one before and
// never followed when it is a link: a link anywhere on the way, not only at its end, could otherwise
// lead us into a directory of somebody else's choosing. Missing directories are created for this user
// alone; existing ones are kept. The descriptor pins the directory that was checked, whatever happens
// to the path afterwards.
std::expected<int, PosixShmError> open_checked_directory(const std::filesystem::path& dir) {
  if (dir.empty()) {
    errno = ENOENT;
    return std::unexpected(io("open flink_dir"));
  }
  std::vector<std::string> parts;
  for (const auto& part : dir.relative_path()) {
    if (!part.empty()) parts.push_back(part.string());
  }
  Fd fd(::open(dir.is_absolute() ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.fd < 0) return std::unexpected(io("open flink_dir"));
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const char* name = parts[i].c_str();
    int next = ::openat(fd.fd, name, kFlags);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(fd.fd, name, 0700) != 0 && errno != EEXIST)
        return std::unexpected(io("create flink_dir"));
      next = ::openat(fd.fd, name, kFlags);
    }
    if (next < 0) {
      const int e = errno;
      struct stat st {};
      if ((e == ELOOP || e == ENOTDIR) && ::fstatat(fd.fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode))
          return std::unexpected(invalid(last ? "flink_dir is a symlink — refused"
                                              : "flink_dir path runs through a symlink — refused"));
        if (last) return std::unexpected(invalid("flink_dir exists but is not a directory"));
      }
      errno = e;
      return std::unexpected(io("open flink_dir"));
    }
    ::close(std::exchange(fd.fd, next));
  }
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return std::unexpected(io("stat flink_dir"));
  if (st.st_uid != ::geteuid())
    return std::unexpected(invalid("flink_dir is not owned by this user — refused"));
  // Others may share a sticky directory (they cannot replace our names there), never a plain one.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    return std::unexpected(invalid("flink_dir is writable by other users — refused"));
  return fd.release();
}

using Deadline = std::chrono::steady_clock::time_point;

PosixShmError lock_timed_out() {
  return err(PosixShmError::Kind::Io, "lock file wait timed out", ETIMEDOUT);
}

std::expected<void, PosixShmError> lock_with_deadline(int fd, Deadline deadline) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(io("flock lock file"));
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(lock_timed_out());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Opens and locks the pair's lock file. A closing side removes the file while holding the lock, so the
// file one locked may have lost its name meanwhile; such a lock keeps nobody out, and it only counts
// while the name still leads to the locked file.
std::expected<int, PosixShmError> lock_pair(int dir_fd, const std::string& name, Deadline deadline,
                                            bool create) {
  for (;;) {
    Fd lock(::openat(dir_fd, name.c_str(), O_RDWR | (create ? O_CREAT : 0) | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.fd < 0) {
      if (errno == ELOOP) return std::unexpected(invalid("segment file is not owned by this user — refused"));
      return std::unexpected(io("open lock file"));
    }
    if (!owned_regular_file(lock.fd))
      return std::unexpected(invalid("segment file is not owned by this user — refused"));
    if (auto locked = lock_with_deadline(lock.fd, deadline); !locked) return std::unexpected(locked.error());
    struct stat held {
    }, named{};
    if (::fstat(lock.fd, &held) == 0 && ::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      return lock.release();
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(lock_timed_out());
  }
}

struct Mapping {
  void* base = nullptr;
  std::size_t size = 0;
  int guard = detail::kNoGuard;
  std::uint64_t object_ino = 0;  // tells our object from one created under the same name later
};

// Every mapping of a segment is guarded from the start: the other process may truncate the object at any
// time, also while we read the header at open.
std::expected<Mapping, PosixShmError> map_guarded(int fd, std::size_t size) {
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return std::unexpected(segment("mmap segment"));
  const int guard = detail::guard_mapping(base, size);
  if (guard == detail::kNoGuard) {
    ::munmap(base, size);
    return std::unexpected(invalid("too many shared-memory segments mapped"));
  }
  return Mapping{base, size, guard};
}

enum class Attach { Attached, Absent };

// Attaching fails over to creation when any name is missing or stale; a name that exists but belongs to
// someone else is refused instead, since creating beside it would not make it ours.
std::expected<Attach, PosixShmError> try_attach(int dir_fd, const ShmNames& names, std::size_t want,
                                                Mapping& out) {
  Fd link(::openat(dir_fd, names.link_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (link.fd < 0) {
    if (errno == ELOOP) return std::unexpected(invalid("segment file is not owned by this user — refused"));
    return Attach::Absent;
  }
  if (!owned_regular_file(link.fd))
    return std::unexpected(invalid("segment file is not owned by this user — refused"));
  // The link names the object; only the name this pair would create is followed.
  char content[128];
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(link.fd, content + got, sizeof content - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof content) break;
  }
  if (std::string_view(content, got) != names.object_name) return Attach::Absent;
  Fd object(::shm_open(names.object_name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0));
  if (object.fd < 0) return Attach::Absent;
  struct stat st {};
  if (::fstat(object.fd, &st) != 0) return Attach::Absent;
  if (st.st_uid != ::geteuid())
    return std::unexpected(invalid("shared-memory object is not owned by this user — refused"));
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) < want)
    return std::unexpected(invalid("mapped segment smaller than requested capacity"));
  auto mapped = map_guarded(object.fd, want);
  if (!mapped) {
    if (mapped.error().kind == PosixShmError::Kind::Invalid) return std::unexpected(mapped.error());
    return Attach::Absent;
  }
  out = *mapped;
  out.object_ino = static_cast<std::uint64_t>(st.st_ino);
  return Attach::Attached;
}

std::expected<Mapping, PosixShmError> create(int dir_fd, const ShmNames& names, std::size_t want) {
  (void)::shm_unlink(names.object_name.c_str());
  (void)::unlinkat(dir_fd, names.link_file.c_str(), 0);
  Fd object(::shm_open(names.object_name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (object.fd < 0) return std::unexpected(segment("shm_open create"));
  auto fail = [&](std::string_view step) {
    const int e = errno;
    (void)::shm_unlink(names.object_name.c_str());
    return std::unexpected(err(PosixShmError::Kind::Segment, step, e));
  };
  if (::ftruncate(object.fd, static_cast<off_t>(want)) != 0) return fail("ftruncate segment");
  struct stat st {};
  if (::fstat(object.fd, &st) != 0) return fail("stat segment");
  if (static_cast<std::uint64_t>(st.st_size) < want) {
    (void)::shm_unlink(names.object_name.c_str());
    return std::unexpected(invalid("mapped segment smaller than requested capacity"));
  }
  auto mapped = map_guarded(object.fd, want);
  if (!mapped) {
    if (mapped.error().kind == PosixShmError::Kind::Invalid) {
      (void)::shm_unlink(names.object_name.c_str());
      return std::unexpected(mapped.error());
    }
    errno = mapped.error().error_number;
    return fail("mmap segment");
  }
  Fd link(
      ::openat(dir_fd, names.link_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  bool written = link.fd >= 0;
  for (std::size_t done = 0; written && done < names.object_name.size();) {
    const ssize_t n = ::write(link.fd, names.object_name.data() + done, names.object_name.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) written = false;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  if (!written) {
    const int e = errno;
    detail::unguard_and_unmap(mapped->guard, mapped->base, mapped->size);
    (void)::unlinkat(dir_fd, names.link_file.c_str(), 0);
    (void)::shm_unlink(names.object_name.c_str());
    return std::unexpected(err(PosixShmError::Kind::Segment, "write link file", e));
  }
  mapped->object_ino = static_cast<std::uint64_t>(st.st_ino);
  return *mapped;
}

rtps::Locator shm_locator(const ShmId& id) {
  rtps::Locator l;
  l.kind = rtps::LocatorKind::Shm;
  l.port = 0;
  l.address = id;
  return l;
}

void wake_all(std::uint32_t* word) {
  (void)::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Sleeps while *word still holds `seen`, at most `wait`. Returns at once when the word moved already.
void sleep_on(std::uint32_t* word, std::uint32_t seen, std::chrono::nanoseconds wait) {
  timespec timeout{};
  timeout.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
  timeout.tv_nsec = static_cast<long>(wait.count() % 1000000000);
  (void)::syscall(SYS_futex, word, FUTEX_WAIT, seen, &timeout, nullptr, 0);
}

// No Linux process has a larger pid (PID_MAX_LIMIT on 64-bit).
constexpr std::uint32_t kLargestPid = 4194304;

struct ProcStat {
  char state = 0;
  std::uint64_t start = 0;  // clock ticks after boot
};

enum class Probe { Found, Absent, Unknown };

// The process's name stands in parentheses and may hold anything, spaces and parentheses included, so
// the fields are counted from the last ')'.
Probe read_proc_stat(std::uint32_t pid, ProcStat& out) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return errno == ENOENT || errno == ESRCH ? Probe::Absent : Probe::Unknown;
  char buf[1024];
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd.fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    // The process can go between the open and the read.
    if (n < 0) return errno == ESRCH ? Probe::Absent : Probe::Unknown;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof buf) break;
  }
  const std::string_view text(buf, got);
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string_view::npos) return Probe::Unknown;
  const std::string_view rest = text.substr(name_end + 1);
  int field = 2;  // the name
  for (std::size_t at = 0; at < rest.size();) {
    if (rest[at] == ' ') {
      ++at;
      continue;
    }
    const std::size_t end = std::min(rest.find(' ', at), rest.size());
    const std::string_view token = rest.substr(at, end - at);
    at = end;
    ++field;
    if (field == 3) {
      if (token.size() != 1) return Probe::Unknown;
      out.state = token[0];
    } else if (field == 22) {
      const auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), out.start);
      return ec == std::errc{} && ptr == token.data() + token.size() ? Probe::Found : Probe::Unknown;
    }
  }
  return Probe::Unknown;
}

// 0 when it cannot be told; a pid is compared only within one namespace.
std::uint64_t own_pid_namespace() {
  struct stat st {};
  return ::stat("/proc/self/ns/pid", &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// Without /proc the other side cannot watch this process; pid 0 tells it so, and it waits for a close alone.
ShmRing::Owner own_record() {
  ShmRing::Owner record;
  const pid_t pid = ::getpid();
  ProcStat st;
  if (pid <= 0 || read_proc_stat(static_cast<std::uint32_t>(pid), st) != Probe::Found) return record;
  record.pid = static_cast<std::uint32_t>(pid);
  record.start = st.start;
  record.pid_ns = own_pid_namespace();
  return record;
}

}  // namespace

std::string PosixShmError::message() const {
  switch (kind) {
    case Kind::Segment:
      return "shared-memory segment: " + std::string(text) + ": " + foundation::os_error_text(error_number);
    case Kind::Io:
      return std::string(text) + ": " + foundation::os_error_text(error_number);
    case Kind::HeaderMismatch:
      return "shared-memory segment header mismatch";
    case Kind::Invalid:
      return std::string(text);
  }
  return {};
}

ShmNames ShmNames::of(const ShmId& owner, const ShmId& consumer) {
  ShmNames n;
  n.base = hex(owner) + "-" + hex(consumer);
  n.link_file = n.base + ".shm";
  n.lock_file = n.base + ".lock";
  n.object_name = "/vr-" + n.base;
  return n;
}

void shm_unlink_by_os_id(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return;
  (void)::shm_unlink(std::string(name).c_str());
}

PosixShmTransport::Result PosixShmTransport::open(const ShmId& owner_id, const ShmId& consumer_id,
                                                  const PosixShmConfig& config, ShmRole role) {
  constexpr std::uint64_t kLargest = std::uint64_t{1} << 48;  // far beyond any mapping we could make
  if (config.max_datagram > kLargest || config.capacity < 2 * config.max_datagram + 16)
    return std::unexpected(invalid("capacity must be >= 2 * max_datagram + 16"));
  if (config.capacity > kLargest)
    return std::unexpected(err(PosixShmError::Kind::Segment, "segment size", EFBIG));
  const std::size_t want = static_cast<std::size_t>(config.capacity + ShmRing::kHeaderSize);

  auto dir = open_checked_directory(config.flink_dir);
  if (!dir) return std::unexpected(dir.error());
  Fd dir_fd(*dir);
  const ShmNames names = ShmNames::of(owner_id, consumer_id);

  auto locked = lock_pair(dir_fd.fd, names.lock_file, std::chrono::steady_clock::now() + config.lock_timeout,
                          /*create=*/true);
  if (!locked) return std::unexpected(locked.error());
  Fd lock(*locked);

  Mapping mapping;
  auto attached = try_attach(dir_fd.fd, names, want, mapping);
  if (!attached) return std::unexpected(attached.error());
  bool created = false;
  ShmRing ring(nullptr, config.capacity, config.max_datagram);
  if (*attached == Attach::Attached) {
    ring = ShmRing(static_cast<std::byte*>(mapping.base), config.capacity, config.max_datagram);
    const bool matches = ring.header_matches();
    if (detail::guard_truncated(mapping.guard) || !matches) {
      const bool truncated = detail::guard_truncated(mapping.guard);
      detail::unguard_and_unmap(mapping.guard, mapping.base, mapping.size);
      if (truncated) return std::unexpected(invalid("mapped segment smaller than requested capacity"));
      return std::unexpected(err(PosixShmError::Kind::HeaderMismatch, {}));
    }
  } else {
    auto made = create(dir_fd.fd, names, want);
    if (!made) return std::unexpected(made.error());
    mapping = *made;
    ring = ShmRing(static_cast<std::byte*>(mapping.base), config.capacity, config.max_datagram);
    ring.write_header();
    created = true;
  }
  if (role == ShmRole::Owner) ring.record_owner(own_record());
  if (role == ShmRole::Consumer) {
    ring.record_consumer(own_record());
    ring.set_consumer_attached(true);
  }
  if (detail::guard_truncated(mapping.guard)) {
    detail::unguard_and_unmap(mapping.guard, mapping.base, mapping.size);
    return std::unexpected(invalid("mapped segment smaller than requested capacity"));
  }
  // Closing the lock file (at return) releases the lock.
  return PosixShmTransport(mapping.base, mapping.size, mapping.guard, dir_fd.release(), names, config, role,
                           created, owner_id, consumer_id, mapping.object_ino);
}

PosixShmTransport::PosixShmTransport(void* mapping, std::size_t mapped, int guard, int dir_fd, ShmNames names,
                                     const PosixShmConfig& config, ShmRole role, bool created,
                                     const ShmId& owner, const ShmId& consumer, std::uint64_t object_ino)
    : mapping_(mapping),
      mapped_(mapped),
      guard_(guard),
      dir_fd_(dir_fd),
      names_(std::move(names)),
      config_(config),
      role_(role),
      created_(created),
      object_ino_(object_ino),
      pid_ns_(own_pid_namespace()),
      local_(shm_locator(role == ShmRole::Owner ? owner : consumer)),
      peer_(shm_locator(role == ShmRole::Owner ? consumer : owner)),
      ring_(static_cast<std::byte*>(mapping), config.capacity, config.max_datagram) {}

PosixShmTransport::PosixShmTransport(PosixShmTransport&& o) noexcept
    : mapping_(std::exchange(o.mapping_, nullptr)),
      mapped_(o.mapped_),
      guard_(std::exchange(o.guard_, detail::kNoGuard)),
      dir_fd_(std::exchange(o.dir_fd_, -1)),
      names_(std::move(o.names_)),
      config_(std::move(o.config_)),
      role_(o.role_),
      created_(o.created_),
      object_ino_(o.object_ino_),
      broken_(o.broken_),
      pid_ns_(o.pid_ns_),
      next_owner_check_(o.next_owner_check_),
      owner_seen_(o.owner_seen_),
      wake_requested_(o.wake_requested_.load()),
      local_(o.local_),
      peer_(o.peer_),
      ring_(o.ring_) {}

PosixShmTransport::~PosixShmTransport() {
  if (mapping_ == nullptr) return;
  if (role_ == ShmRole::Owner) {
    ring_.close();
    wake_all(ring_.futex_word());
  } else if (!truncated()) {
    ring_.set_consumer_attached(false);
    // An owner waiting for room gives up now rather than at its next look.
    wake_room();
  }
  // Names are removed under the pair's lock, so that a side opening meanwhile never finds half of them.
  // Without the lock in time they are removed all the same, except the lock file, which somebody holds.
  auto locked = lock_pair(dir_fd_, names_.lock_file, std::chrono::steady_clock::now() + config_.lock_timeout,
                          /*create=*/false);
  // An owner that died without closing cannot remove its names, and every segment it leaves behind
  // holds its capacity in memory until reboot; its consumer is the last one who knows of them. A new
  // owner with the same ids may have made an object of its own under the name meanwhile: that one stays.
  // Names that lead elsewhere by now belong to a later segment of the same pair (a side that tried
  // again after a failure): they stay, or this close would strand it.
  const bool ours = named_object_is_ours();
  const bool owner_died = role_ == ShmRole::Consumer && owner_seen_ == OwnerState::Ended && !truncated() &&
                          !ring_.closed() && ours;
  if ((role_ == ShmRole::Owner && ours) || owner_died) {
    (void)::unlinkat(dir_fd_, names_.link_file.c_str(), 0);
    (void)::shm_unlink(names_.object_name.c_str());
  }
  detail::unguard_and_unmap(guard_, mapping_, mapped_);
  if (created_ && ours) {
    (void)::shm_unlink(names_.object_name.c_str());
    (void)::unlinkat(dir_fd_, names_.link_file.c_str(), 0);
  }
  // Each side removes the lock file it may have created: neither can know whether the other ever will.
  if (locked) {
    (void)::unlinkat(dir_fd_, names_.lock_file.c_str(), 0);
    ::close(*locked);
  }
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

bool PosixShmTransport::named_object_is_ours() const {
  Fd object(::shm_open(names_.object_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
  struct stat st {};
  return object.fd >= 0 && ::fstat(object.fd, &st) == 0 &&
         static_cast<std::uint64_t>(st.st_ino) == object_ino_;
}

bool PosixShmTransport::consumer_attached() const {
  return !truncated() && ring_.consumer_attached();
}

void PosixShmTransport::wake() {
  if (truncated()) return;
  wake_requested_.store(true, std::memory_order_release);
  ring_.signal();
  wake_all(ring_.futex_word());
}

bool PosixShmTransport::truncated() const {
  return detail::guard_truncated(guard_);
}

PosixShmTransport::OwnerState PosixShmTransport::judge(const ShmRing::Owner& record) const {
  // Nobody recorded yet, or a side that could not record itself: only its close can tell.
  if (record.pid == 0) return OwnerState::Running;
  if (record.pid > kLargestPid) return OwnerState::Invalid;
  // A pid from another namespace names some other process here, or none.
  if (record.pid_ns == 0 || record.pid_ns != pid_ns_) return OwnerState::Running;
  ProcStat st;
  switch (read_proc_stat(record.pid, st)) {
    case Probe::Absent:
      return OwnerState::Ended;
    case Probe::Unknown:
      return OwnerState::Running;
    case Probe::Found:
      // A zombie has ended, only nobody has reaped it yet; another start time means the pid was reused.
      if (st.state == 'Z' || st.state == 'X' || st.start != record.start) return OwnerState::Ended;
      return OwnerState::Running;
  }
  return OwnerState::Running;
}

PosixShmTransport::OwnerState PosixShmTransport::owner_state() {
  if (ring_.closed()) return OwnerState::Ended;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_owner_check_) return owner_seen_;
  next_owner_check_ = now + kOwnerCheckInterval;
  return owner_seen_ = judge(ring_.owner());
}

bool PosixShmTransport::consumer_gone() const {
  if (role_ != ShmRole::Owner || truncated() || !ring_.consumer_attached()) return false;
  const ShmRing::Owner record = ring_.consumer();
  // The mark says attached, so a record that went away meanwhile means a new consumer is writing its own.
  if (record.pid == 0) return false;
  // A record no process can have is not believed either: the pair is better off on the network.
  const bool gone = judge(record) != OwnerState::Running;
  // The mark is read again: a consumer that closed meanwhile cleared it, one that attached anew wrote a
  // record of its own.
  return gone && !truncated() && ring_.consumer_attached() && ring_.consumer() == record;
}

namespace {
constexpr std::string_view kTruncated = "shm segment truncated";
}  // namespace

std::expected<void, SendError> PosixShmTransport::push_frame(std::span<const std::uint8_t> bytes,
                                                             int checks) {
  if (truncated()) return std::unexpected(SendError::io(kTruncated));
  auto pushed = ring_.push(bytes, checks);
  if (truncated()) return std::unexpected(SendError::io(kTruncated));
  if (!pushed) return pushed;
  if (ring_.signal_sleeper()) wake_all(ring_.futex_word());
  // The frame went to zero pages if the segment shrank while we signalled.
  if (truncated()) return std::unexpected(SendError::io(kTruncated));
  return {};
}

std::expected<void, SendError> PosixShmTransport::push_frame_waiting(std::span<const std::uint8_t> bytes,
                                                                     std::chrono::nanoseconds patience,
                                                                     const std::atomic<bool>& cancel) {
  using Clock = std::chrono::steady_clock;
  // A short spin first: a consumer that is at work makes room within microseconds.
  auto pushed = push_frame(bytes, kSpinChecks);
  if (pushed || !ShmRing::full(pushed.error())) return pushed;
  std::uint64_t last_read = ring_.read_position();
  auto give_up = Clock::now() + patience;
  std::uint32_t* word = ring_.room_word();
  // Every way out of the loop below leaves the wait it announced.
  struct RoomWait {
    ShmRing& ring;
    ~RoomWait() { ring.end_room_wait(); }
  };
  for (;;) {
    ring_.begin_room_wait();
    const RoomWait announced{ring_};
    const std::uint32_t seen = std::atomic_ref<std::uint32_t>(*word).load(std::memory_order_acquire);
    if (cancel.load(std::memory_order_acquire)) return std::unexpected(SendError::io("shm push cancelled"));
    pushed = push_frame(bytes, 1);
    if (pushed || !ShmRing::full(pushed.error())) return pushed;
    // Nobody drains a ring whose consumer left; one that died is found by patience (or by whoever
    // watches consumer_gone sooner).
    if (!ring_.consumer_attached()) return pushed;
    const auto now = Clock::now();
    if (const std::uint64_t r = ring_.read_position(); r != last_read) {
      last_read = r;
      give_up = now + patience;
    }
    if (now >= give_up) return pushed;
    // A consumer that dies, or a segment that shrinks, moves no word: sleep no longer than a look's worth.
    const auto wait = std::min(std::chrono::duration_cast<std::chrono::nanoseconds>(give_up - now),
                               std::chrono::nanoseconds(kOwnerCheckInterval));
    sleep_on(word, seen, wait);
  }
}

void PosixShmTransport::wake_room() {
  if (truncated()) return;
  std::atomic_ref<std::uint32_t>(*ring_.room_word()).fetch_add(1, std::memory_order_acq_rel);
  wake_all(ring_.room_word());
}

std::expected<void, SendError> PosixShmTransport::send(const rtps::Locator& destination,
                                                       std::span<const std::uint8_t> bytes) {
  if (role_ == ShmRole::Consumer)
    return std::unexpected(SendError::io("shm consumer cannot send on this segment"));
  if (destination != peer_) return std::unexpected(SendError::unsupported_locator());
  if (bytes.size() > config_.max_datagram)
    return std::unexpected(SendError::payload_too_large(bytes.size(), config_.max_datagram));
  return push_frame(bytes);
}

std::expected<ReceivedDatagram, RecvError> PosixShmTransport::recv() {
  std::vector<std::uint8_t> frame;
  if (auto got = recv_into(frame); !got) return std::unexpected(got.error());
  return ReceivedDatagram{peer_, rtps::SharedBytes(std::move(frame))};
}

std::expected<void, RecvError> PosixShmTransport::recv_into(std::vector<std::uint8_t>& frame) {
  if (role_ == ShmRole::Owner) return std::unexpected(RecvError::io("shm owner cannot recv on this segment"));
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (config_.recv_timeout) deadline = Clock::now() + *config_.recv_timeout;
  std::uint32_t* word = ring_.futex_word();
  for (;;) {
    if (truncated()) return std::unexpected(RecvError::io("shm segment truncated"));
    if (broken_) return std::unexpected(RecvError::io("shm segment broken"));
    auto got = ring_.pop(frame);
    // A pop that skipped to the ring's start made room too, so this follows every pop, not only frames.
    if (got != ShmRing::Pop::Broken && ring_.release_room()) wake_all(ring_.room_word());
    OwnerState owner = OwnerState::Running;
    if (got == ShmRing::Pop::Empty) {
      owner = owner_state();
      // Frames pushed before the owner ended are delivered first: it may have pushed more after the
      // look that found the ring empty.
      if (owner == OwnerState::Ended) got = ring_.pop(frame);
    }
    // Anything read from a segment that shrank meanwhile is zero pages, not what the owner wrote.
    if (truncated()) return std::unexpected(RecvError::io("shm segment truncated"));
    switch (got) {
      case ShmRing::Pop::Frame:
        return {};
      case ShmRing::Pop::Broken:
        broken_ = true;
        return std::unexpected(RecvError::io("shm segment broken"));
      case ShmRing::Pop::Empty:
        break;
    }
    if (owner == OwnerState::Invalid) {
      broken_ = true;
      return std::unexpected(RecvError::io("shm segment broken"));
    }
    if (owner == OwnerState::Ended) return std::unexpected(RecvError::io("shm owner terminated"));
    if (wake_requested_.exchange(false, std::memory_order_acq_rel))
      return std::unexpected(RecvError::timeout());
    // An owner that dies, or a segment that shrinks, moves no word: sleep no longer than until the next
    // look at the owner and the truncation mark.
    auto wait = std::chrono::nanoseconds(kOwnerCheckInterval);
    if (deadline) {
      const auto now = Clock::now();
      if (now >= *deadline) return std::unexpected(RecvError::timeout());
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - now));
    }
    // The owner only wakes a consumer that announced itself; the announcement comes with a second look
    // at the ring, and the word read after it is what the sleep compares against, so that a push between
    // the two looks (which moved the word) ends the sleep at once.
    std::uint32_t seen = 0;
    if (ring_.begin_sleep(seen) && !wake_requested_.load(std::memory_order_acquire))
      sleep_on(word, seen, wait);
    ring_.end_sleep();
  }
}

}  // namespace vorlane::transport
