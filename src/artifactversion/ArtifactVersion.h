#pragma once
// Which version this program is. The sources are looked at in a fixed order: development
// overrides (process properties), the installer's parameter file, the version the build
// records, and finally "DEV_VERSION". Answers are cached per artifact for the process's life.
#include <optional>
#include <string>
#include <string_view>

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

    // The group and the artifacts this build makes, the base program and the edition: the build
    // records one version (the project's, from CMake) for both, so each program's --version and
    // its MCP serverInfo agree. No other artifact has build metadata.
    static constexpr std::string_view BUILD_GROUP_ID = "com.orvessa";
    static constexpr std::string_view BUILD_ARTIFACT_ID = "tolvane-ssh-mcp";
    static constexpr std::string_view EDITION_ARTIFACT_ID = "tolvane-ssh-mcp-cov";

    // Never fails; the worst answer is "DEV_VERSION". `mediaFilter` "*" accepts any installer
    // media; any other filter must equal the installer's "mediaName". Any thread may call.
    // A development override ("av.development" true with a development version) is answered
    // without touching the cache; every other answer is cached under "group:artifact".
    static VersionDetails getVersionDetails(const std::string& mediaFilter, const std::string& groupId,
                                            const std::string& artifactId);
    static std::string getVersion(const std::string& mediaFilter, const std::string& groupId,
                                  const std::string& artifactId);

    // The sources after the development override, read afresh and never cached: the installer's
    // parameter file, then `recordedBuildVersion` (the build's version text, empty for none) when
    // the artifact is one the build makes, then "DEV_VERSION"; a "-SNAPSHOT" suffix becomes "-0".
    static VersionDetails readSources(const std::string& mediaFilter, const std::string& groupId,
                                      const std::string& artifactId, std::string_view recordedBuildVersion);
};

}  // namespace artifactversion
