/*
 * Reads files under a size cap and writes them so that their contents reach storage before success
 * is reported. New files are created exclusively with owner-only permissions, written in full,
 * synced and closed. publish_once builds such a file under a temporary name and hard-links it to
 * the target, so readers of the target never see part of it; replace renames over an existing name
 * instead. Failures come back as errno-based errors or fixed texts, and leftover temporaries are
 * swept by age before each publish.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/random.h"

namespace files {

namespace {

constexpr mode_t folder_mode = 0700;
constexpr mode_t file_mode = 0600;

// Sole owner of a descriptor: a copy would close the same number twice. A negative value from a
// failed open is accepted and never closed by the destructor.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closing reports its own error: on some file systems a failed write shows up only here.
    int close() {
        int result = ::close(fd_);
        // Cleared even if close failed, so the destructor cannot close a number that may by then
        // belong to another file.
        fd_ = -1;
        return result;
    }

  private:
    int fd_;
};

// Syncing a file does not by itself make its name durable; that takes an fsync of the folder
// holding the entry. A bare file name has an empty parent path, which stands for the current
// folder.
error::Status sync_folder(const std::filesystem::path& folder) {
    Descriptor fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return error::fail(error::Error::os(errno));
    if (::fsync(fd.get()) != 0) return error::fail(error::Error::os(errno));
    return {};
}

}  // namespace

error::Status create_directories(const std::filesystem::path& folder) {
    if (folder.empty()) return {};
    std::filesystem::path partial;
    for (const auto& part : folder) {
        partial /= part;
        // For a/b/c this tries a, a/b and a/b/c in turn. EEXIST also comes back when the name is a
        // plain file, so the stat after the loop decides whether the full path really is a folder.
        if (::mkdir(partial.c_str(), folder_mode) == 0 || errno == EEXIST) continue;
        return error::fail(error::Error::os(errno));
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return error::fail(error::Error::os(errno));
    if (!S_ISDIR(info.st_mode)) return error::fail(error::Error::os(ENOTDIR));
    return {};
}

namespace {

error::Status write_all_synced(Descriptor& fd, std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        // A write may take fewer bytes than offered: if 4096 of 10000 are accepted, the loop goes
        // on with the remaining 5904. An interrupted call is repeated from the same position.
        ssize_t written = ::write(fd.get(), data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return error::fail(error::Error::os(errno));
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    if (::fsync(fd.get()) != 0) return error::fail(error::Error::os(errno));
    if (fd.close() != 0) return error::fail(error::Error::os(errno));
    return {};
}

}  // namespace

error::Status write_new_synced(const std::filesystem::path& path, std::string_view bytes) {
    // O_EXCL makes an existing name fail with EEXIST, so no earlier content is overwritten. If
    // writing fails later, the partial file stays and the caller has to remove it.
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, file_mode));
    if (fd.get() < 0) return error::fail(error::Error::os(errno));
    return write_all_synced(fd, bytes);
}

error::Status write_new_whole(const std::filesystem::path& path, std::string_view bytes) {
    Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, file_mode));
    if (fd.get() < 0) return error::fail(error::Error::os(errno));
    auto written = write_all_synced(fd, bytes);
    // Reached only when this call created the file. A failed open has already returned, so a file
    // that was there before is not deleted.
    if (!written) remove_quietly(path);
    return written;
}

error::Status link(const std::filesystem::path& existing, const std::filesystem::path& target) {
    // Unlike rename, link fails when the target exists, so of several writers racing for one name
    // exactly one can succeed.
    if (::link(existing.c_str(), target.c_str()) != 0) return error::fail(error::Error::os(errno));
    // The file is published and others may already read it: reporting a failure now would
    // make a retry meet "already exists" for a write that succeeded.
    (void)sync_folder(target.parent_path());
    return {};
}

error::Status publish_once(const std::filesystem::path& target, std::string_view bytes) {
    remove_stale_temporaries(target.parent_path(), stale_temporary_age);
    auto temporary = temporary_beside(target, random_source::uuid_v4());
    error::Status result = write_new_synced(temporary, bytes);
    if (result) result = link(temporary, target);
    // Runs on success as well: the target is a second name for the same data, which survives the
    // loss of the temporary one.
    remove_quietly(temporary);
    return result;
}

error::Status replace(const std::filesystem::path& source, const std::filesystem::path& target) {
    if (::rename(source.c_str(), target.c_str()) != 0) return error::fail(error::Error::os(errno));
    // A failed folder sync is reported although the rename has already taken effect, so an error
    // here does not mean that the target is unchanged.
    return sync_folder(target.parent_path());
}

void remove_quietly(const std::filesystem::path& path) {
    ::unlink(path.c_str());
}

error::Result<std::string> read(const std::filesystem::path& path, std::size_t cap) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return error::fail(error::Error::os(errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return error::fail(error::Error::os(errno));
    if (!S_ISREG(info.st_mode)) return error::fail(std::string(not_a_regular_file));
    std::string out;
    char buffer[16384];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return error::fail(error::Error::os(errno));
        }
        if (got == 0) break;
        // Checked before appending, so the result never exceeds the cap. With a cap of 100, a file
        // of 100 bytes is returned and one of 101 is refused.
        if (out.size() + static_cast<std::size_t>(got) > cap) return error::fail(std::string(too_large));
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
}

error::Result<std::string> read_below(const std::filesystem::path& path, std::size_t limit) {
    // Not blocking on a FIFO: it is refused once fstat shows what it is.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
        // With O_NOFOLLOW, a symbolic link as the last path component fails with ELOOP; read, in
        // contrast, follows such links.
        if (errno == ELOOP) return error::fail(std::string(not_a_regular_file));
        return error::fail(error::Error::os(errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return error::fail(error::Error::os(errno));
    if (!S_ISREG(info.st_mode)) return error::fail(std::string(not_a_regular_file));
    // The limit itself is excluded: with a limit of 100, 99 bytes pass and 100 are refused.
    if (static_cast<std::uintmax_t>(info.st_size) >= limit) return error::fail(std::string(too_large));
    std::string out;
    char buffer[16384];
    while (out.size() < limit) {
        ssize_t got = ::read(fd.get(), buffer, std::min(sizeof buffer, limit - out.size()));
        if (got < 0) {
            if (errno == EINTR) continue;
            return error::fail(error::Error::os(errno));
        }
        if (got == 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    // The file grew after its size was read.
    if (out.size() >= limit) return error::fail(std::string(too_large));
    return out;
}

// Dots and slashes are outside the accepted set, so "..", "a/b" and ".x" are all refused, as is an
// empty name.
bool safe_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_';
        if (!ok) return false;
    }
    return true;
}

bool exists(const std::filesystem::path& path) {
    struct stat info {};
    // lstat looks at the link itself, so a dangling symbolic link counts as existing. A lookup
    // that fails for any reason gives false.
    return ::lstat(path.c_str(), &info) == 0;
}

std::filesystem::path temporary_beside(const std::filesystem::path& target, std::string_view uuid) {
    // Appended piece by piece: g++ 12 at -O2 and above reports a false -Wrestrict overlap for
    // `"." + std::string&&` (its insert at the front).
    std::string name = ".";
    // For dir/a.json and a uuid U the result is dir/.a.json.U.tmp. It stays in the target's folder
    // because link and rename do not work across file systems.
    name += target.filename().string();
    name += '.';
    name += uuid;
    name += ".tmp";
    return target.parent_path() / name;
}

bool is_temporary_name(std::string_view file_name) {
    // The bare "..tmp" has five characters and is refused, so at least one character must stand
    // between the leading dot and the suffix.
    return file_name.size() > 5 && file_name.starts_with('.') && file_name.ends_with(".tmp");
}

void remove_stale_temporaries(const std::filesystem::path& folder, std::chrono::seconds age) {
    std::error_code failed;
    std::filesystem::directory_iterator listing(folder.empty() ? "." : folder, failed);
    if (failed) return;
    const auto now = std::filesystem::file_time_type::clock::now();
    for (auto it = listing; it != std::filesystem::directory_iterator(); it.increment(failed)) {
        if (failed) return;
        if (!is_temporary_name(it->path().filename().string())) continue;
        auto modified = it->last_write_time(failed);
        // An entry whose time cannot be read is skipped, as another process may have just removed
        // it. Younger temporaries are kept because their writer may still be at work.
        if (failed || now - modified < age) continue;
        remove_quietly(it->path());
    }
}

}  // namespace files
