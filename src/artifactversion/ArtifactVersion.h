#pragma once
// Which version this program is. The sources are looked at in a fixed order: development
// overrides (process properties), the installer's parameter file, the version the build
// records, and finally "DEV_VERSION". Answers are cached per artifact for the process's life.
#include <optional>
#include <string>

namespace artifactversion {

class VersionDetails {
public:
    // An empty build date counts as none.
    VersionDetails(std::string version, std::optional<std::string> buildDate);

    const std::string& version() const noexcept { return version_; }
    const std::optional<std::string>& buildDate() const noexcept { return buildDate_; }
    VersionDetails withBuildDate(std::optional<std::string> buildDate) const;

private:
    std::string version_;
    std::optional<std::string> buildDate_;
};

class ArtifactVersion {
public:
    ArtifactVersion() = delete;

    // Never fails; the worst answer is "DEV_VERSION". `mediaFilter` "*" accepts any installer media.
    static VersionDetails getVersionDetails(const std::string& mediaFilter, const std::string& groupId,
                                            const std::string& artifactId);
    static std::string getVersion(const std::string& mediaFilter, const std::string& groupId,
                                  const std::string& artifactId);
};

}  // namespace artifactversion
