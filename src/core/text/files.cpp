/*
 * Replaces files by writing a temporary beside the target, syncing it and renaming it into place.
 * The whole-file write, the copy and the write begun ahead each prepare their temporary in their
 * own way, then meet in the same last step. Before that step they take the lock of their path and
 * check that the target may be written. Failures travel back as messages, with errno saved before
 * any cleanup call can change it.
 */
#include "core/text/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/text/files_ahead.hpp"

namespace files {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Writers of one path take turns; paths map onto a few locks.
std::mutex& turn_lock(const fs::path& path) {
    // Two different paths may share one of the 32 locks, which costs a wait and nothing more. For
    // the same reason code that holds a turn must not ask for another: the second path could map
    // to the mutex it already holds and block for good.
    static std::array<std::mutex, 32> locks;
    std::error_code ec;
    fs::path key = fs::absolute(path, ec);
    // Without an absolute form the path as given still picks a lock, so the write goes on.
    if (ec) key = path;
    return locks[std::hash<std::string>{}(key.lexically_normal().string()) % locks.size()];
}

OpResult create_folder_of(const fs::path& path) {
    if (!path.has_parent_path()) return OpResult::success();
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec)
        return OpResult::failure("não foi possível criar a pasta " + path.parent_path().string() + ": " +
                                 ec.message());
    return OpResult::success();
}

// The mode the replacement gets: the one asked for, else the file's own.
unsigned mode_for(const fs::path& path, const WriteOptions& options) {
    // Without a mode asked for, the existing file's permission bits are carried over, because the
    // rename puts a new inode in its place and the old bits would be lost.
    if (options.mode) return *options.mode;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : kNewFileMode;
}

// A file its user may not write is not replaced, although the folder would let
// a rename put a new one in its place: a record made read-only by hand keeps
// its bytes and the save fails (into the pending saves of its caller).
OpResult refuse_read_only(const fs::path& target) {
    // Asks with the effective user's rights, the ones the write will use. A target that does not
    // exist yet passes, as does a path with a non-folder in it; that one fails later, when the
    // temporary is opened.
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) == 0 || errno == ENOENT || errno == ENOTDIR)
        return OpResult::success();
    return OpResult::failure("falha ao gravar " + target.string() + ": " +
                             (errno == EACCES || errno == EROFS ? "arquivo somente leitura" : errno_text(errno)));
}

// The last step of every replacement: the synced temporary renamed over the
// target and the folder synced (unless told not to); the temporary goes when the
// rename fails.
OpResult publish(const fs::path& tmp, const fs::path& target, bool folder_sync = true) {
    // Both names lie in the same folder, so the rename stays within one file system and swaps the
    // name in one step.
    std::error_code ec;
    fs::rename(tmp, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return OpResult::failure("falha ao substituir " + target.string() + ": " + ec.message());
    }
    if (folder_sync) sync_folder(target.parent_path());
    return OpResult::success();
}

}  // namespace

fs::path temporary_name(const fs::path& target) {
    // The counter tells apart the temporaries of one thread, while process id and thread hash tell
    // apart the others. A target "a.json" gets a name such as "a.json.4711_90210_0.tmp".
    static std::atomic<unsigned long> counter{0};
    const auto thread = std::hash<std::thread::id>{}(std::this_thread::get_id()) & 0xffffff;
    const std::string name = target.filename().string() + "." + std::to_string(::getpid()) + "_" +
                             std::to_string(thread) + "_" + std::to_string(counter++) + ".tmp";
    return target.parent_path() / name;
}

bool write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so one is supplied; callers build their message
            // from it.
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

void sync_folder(const fs::path& folder) {
    // A bare file name has an empty parent path, which means the current folder.
    const fs::path dir = folder.empty() ? fs::path(".") : folder;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);  // some file systems refuse it for folders; the rename stands anyway
    ::close(fd);
}

TempFile write_temp_beside(const fs::path& target, std::string_view bytes, unsigned mode, bool create_folder) {
    TempFile out;
    if (OpResult r = create_folder ? create_folder_of(target) : OpResult::success(); !r.ok) {
        out.message = r.message;
        return out;
    }
    const fs::path tmp = temporary_name(target);
    // O_EXCL makes the open fail when the name is already taken, so another writer's temporary is
    // not cut short.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        out.message = "falha ao gravar " + target.string() + ": " + errno_text(errno);
        return out;
    }
    // The mode exactly as asked, whatever the process's umask takes away.
    bool ok = ::fchmod(fd, mode) == 0 && write_all(fd, bytes) && ::fsync(fd) == 0;
    // Kept now, since the close and unlink below may overwrite errno.
    int err = ok ? 0 : errno;
    // Some file systems report a failed write only at close, so its result counts too, unless an
    // earlier error is already held.
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        out.message = "falha ao gravar " + target.string() + ": " + errno_text(err);
        return out;
    }
    out.ok = true;
    out.path = tmp;
    return out;
}

OpResult write_atomic(const fs::path& path, std::string_view bytes, const WriteOptions& options) {
    // Held from the permission check to the rename, so that the mode read here is still that of
    // the file being replaced, as far as this process's writers go.
    std::lock_guard turn(turn_lock(path));
    if (OpResult r = refuse_read_only(path); !r.ok) return r;
    const TempFile tmp = write_temp_beside(path, bytes, mode_for(path, options), options.create_folder);
    if (!tmp.ok) return OpResult::failure(tmp.message);
    return publish(tmp.path, path, options.sync_folder);
}

void write_atomic_or_throw(const fs::path& path, std::string_view bytes, const WriteOptions& options) {
    const OpResult r = write_atomic(path, bytes, options);
    if (!r.ok) throw std::runtime_error(r.message);
}

OpResult copy_atomic(const fs::path& source, const fs::path& target, bool keep_time) {
    std::error_code ec;
    // When the time is not wanted, ec stays clear and the test below lets the copy go on.
    const auto when = keep_time ? fs::last_write_time(source, ec) : fs::file_time_type{};
    if (ec) return OpResult::failure("não foi possível ler " + source.string() + ": " + ec.message());
    if (OpResult r = create_folder_of(target); !r.ok) return r;

    std::lock_guard turn(turn_lock(target));
    if (OpResult r = refuse_read_only(target); !r.ok) return r;
    const fs::path tmp = temporary_name(target);
    // Used for failures once the temporary's name is known. Removing a file that was never made is
    // harmless, as the error is ignored.
    auto fail = [&](const std::string& message) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return OpResult::failure(message);
    };
    // The system copies the bytes (a record file of 50,000 rows is 17 MB).
    if (!fs::copy_file(source, tmp, ec) || ec)
        return fail("falha ao copiar " + source.string() + " para " + target.string() + ": " + ec.message());
    // copy_file gives the temporary the source's permissions; they are replaced by those of the
    // target, or by the default for a new file.
    const unsigned mode = mode_for(target, {});
    const int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("falha ao gravar " + target.string() + ": " + errno_text(errno));
    const bool synced = ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    const int err = errno;
    ::close(fd);
    if (!synced) return fail("falha ao gravar " + target.string() + ": " + errno_text(err));
    // Comes after the bytes are written, since writing would move the time again. ec is clear up
    // to here, so the next test sees this call's result alone.
    if (keep_time) fs::last_write_time(tmp, when, ec);
    if (ec) return fail("falha ao gravar " + target.string() + ": " + ec.message());
    return publish(tmp, target);
}

}  // namespace files

namespace files {

// Does not throw for a failed write: the object then has no descriptor, ready() is false and
// message_ says why. The path's lock is not taken yet, so other writers are not held up between
// the head and the tail.
AheadWrite::AheadWrite(const fs::path& path, std::string_view head) : path_(path) {
    if (OpResult r = create_folder_of(path); !r.ok) {
        message_ = r.message;
        return;
    }
    tmp_ = temporary_name(path);
    const unsigned mode = mode_for(path, {});
    const int fd = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        message_ = "falha ao gravar " + path.string() + ": " + errno_text(errno);
        return;
    }
    // Set before the first write, so that discard() can close and remove the temporary if that
    // write fails.
    fd_ = fd;
    if (::fchmod(fd, mode) != 0 || !write_all(fd, head) || ::fsync(fd) != 0) {
        // Built before discard(), whose system calls may change errno.
        message_ = "falha ao gravar " + path.string() + ": " + errno_text(errno);
        discard();
    }
}

AheadWrite::~AheadWrite() { discard(); }

void AheadWrite::discard() {
    // The open descriptor marks a temporary still owned here. Once it is gone, discard() does
    // nothing, so the destructor may run after a failed start or a finished write.
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(tmp_.c_str());
}

OpResult AheadWrite::finish(std::string_view tail) {
    // Reached after a failed start, with its message, or on a second call, where message_ may be
    // empty and a general text stands in.
    if (fd_ < 0) return OpResult::failure(message_.empty() ? "falha ao gravar " + path_.string() : message_);
    std::lock_guard turn(turn_lock(path_));
    if (OpResult r = refuse_read_only(path_); !r.ok) {
        discard();
        return r;
    }
    bool ok = write_all(fd_, tail) && ::fsync(fd_) == 0;
    int err = ok ? 0 : errno;
    if (::close(fd_) != 0 && ok) {
        ok = false;
        err = errno;
    }
    // Closed either way, even when close reported an error; from here on the destructor must not
    // close that number again, as another file may have it.
    fd_ = -1;
    if (!ok) {
        ::unlink(tmp_.c_str());
        return OpResult::failure("falha ao gravar " + path_.string() + ": " + errno_text(err));
    }
    return publish(tmp_, path_);
}

}  // namespace files
