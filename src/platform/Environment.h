#pragma once
// The process environment and the user's identity.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The environment variable, or none when it is not set.
std::optional<std::string> getEnv(std::string_view name);
// The user's home directory: $HOME, else the password database entry.
std::filesystem::path homeDirectory();
// The login name of the user running the process ("" when unknown).
std::string userName();
// The operating system's name, for example "Linux".
std::string osName();
// The processor architecture the kernel reports, for example "x86_64" ("" when unknown).
std::string osArchitecture();
// The operating system's release, for example "6.1.0-18-amd64" ("" when unknown).
std::string osVersion();
// The process id.
long processId();

}  // namespace platform
