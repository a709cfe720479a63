#include "platform/local_app_data.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/files.h"

namespace local_app_data {

namespace {

const char* non_empty_env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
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

std::optional<std::filesystem::path> runtime_folder() {
    std::filesystem::path path;
    if (const char* value = non_empty_env("XDG_RUNTIME_DIR"))
        path = std::filesystem::path(value) / "ferrolin";
    else
        path = "/tmp/ferrolin-" + std::to_string(::getuid());
    if (!files::create_directories(path)) return std::nullopt;
    // A folder someone else made, or made with looser rights, is not ours to use.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
        (info.st_mode & 077) != 0)
        return std::nullopt;
    return path;
}

}  // namespace local_app_data
