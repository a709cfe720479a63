// Small real fixtures for tests: a throwaway folder, scoped environment variables and a
// child process whose output and exit status are collected.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fixtures {

// A fresh folder under the system temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable and restores it afterwards.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> saved_;
};

// A seat's profile: LOCALAPPDATA and the protection key folder in one temporary folder.
class Profile {
  public:
    Profile();
    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path local_app_data() const { return dir_.path() / "local"; }
    std::filesystem::path config_home() const { return dir_.path() / "config"; }
    std::filesystem::path voice() const { return local_app_data() / "Ferrolin" / "Voice"; }
    std::filesystem::path beta() const { return local_app_data() / "Ferrolin" / "Beta"; }

  private:
    TempDir dir_;
    ScopedEnv local_app_data_;
    ScopedEnv config_home_;
};

struct ProcessResult {
    int exit_status = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs `program` with `arguments` and the current environment plus `extra_env`
// (an entry with an empty value removes the variable), waiting at most `timeout_s`.
ProcessResult run(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                  const std::map<std::string, std::string>& extra_env = {}, int timeout_s = 30);

// The state banner the executable prints before a role's results, as bytes.
std::string banner(const std::string& stun_server);

// The built executable under test (FERROLIN_QUODELL from the test environment).
std::filesystem::path quodell();

// The text of a contact relationship file between `own` and `peer`, accepted by `own`.
std::string contact_relationship(const std::string& own, const std::string& peer);

// How often the threads of this process whose name `named` accepts have gone to sleep so far
// (their voluntary context switches, added up); nothing when no thread has such a name.
std::optional<std::uint64_t> sleeps_of_threads(const std::function<bool(const std::string&)>& named);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace fixtures
