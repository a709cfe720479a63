/*
 * Finds the user's data and runtime folders from environment variables. The data paths are only
 * computed, with nothing created or checked. The runtime folder is created when needed and then
 * inspected, and its path is returned only if the type, owner and mode all pass.
 */
#include "platform/local_app_data.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/files.h"

namespace local_app_data {

namespace {

// The result points into the environment, so callers copy it into a path at once.
const char* non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// "1000 (alice)", or the number alone when the user has no name.
std::string user_name(uid_t uid) {
    std::string out = std::to_string(uid);
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    // An unknown user, or an entry too big for the buffer, leaves just the number, so the error
    // text can still be built.
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_name)
        out += std::string(" (") + found->pw_name + ")";
    return out;
}

}  // namespace

std::optional<std::filesystem::path> folder() {
    if (const char* value = non_empty_env("LOCALAPPDATA")) return std::filesystem::path(value);
    if (const char* value = non_empty_env("XDG_DATA_HOME")) return std::filesystem::path(value);
    if (const char* value = non_empty_env("HOME")) return std::filesystem::path(value) / ".local" / "share";
    return std::nullopt;
}

std::optional<std::filesystem::path> data_directory() {
    auto base = folder();
    if (!base) return std::nullopt;
    return *base / "Ferrolin";
}

error::Result<std::filesystem::path> runtime_folder() {
    std::filesystem::path path;
    if (const char* value = non_empty_env("XDG_RUNTIME_DIR"))
        path = std::filesystem::path(value) / "ferrolin";
    else
        path = "/tmp/ferrolin-" + std::to_string(::getuid());
    const std::string named = std::string(runtime_folder_prefix) + path.string();
    if (auto made = files::create_directories(path); !made)
        return error::fail(made.error().prefixed(named + ": "));
    // A folder someone else made, or made with looser rights, is not ours to use.
    struct stat info {};
    // lstat looks at the name itself, so a symbolic link fails the folder test below even when it
    // leads to a proper folder.
    if (::lstat(path.c_str(), &info) != 0) return error::fail(error::Error::os(errno, named));
    if (!S_ISDIR(info.st_mode)) return error::fail(named + " is not a folder");
    if (info.st_uid != ::getuid())
        return error::fail(named + " belongs to user " + user_name(info.st_uid) + ", not to this user (" +
                           user_name(::getuid()) + "); remove it or set XDG_RUNTIME_DIR");
    // Any right for group or others refuses the folder: 0755 & 077 is 055, while 0700 gives 0.
    if ((info.st_mode & 077) != 0) {
        char mode[8];
        // The mask drops the file type bits, leaving at most four octal digits, such as "0755".
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return error::fail(named + " has mode " + mode + "; only its owner may use it (0700)");
    }
    return path;
}

}  // namespace local_app_data
