#include "artifactversion/ArtifactVersion.h"

namespace artifactversion {

VersionDetails::VersionDetails(std::string version, std::optional<std::string> buildDate)
    : version_(std::move(version)),
      buildDate_(buildDate && !buildDate->empty() ? std::move(buildDate) : std::nullopt) {}

VersionDetails VersionDetails::withBuildDate(std::optional<std::string> buildDate) const {
    return VersionDetails(version_, std::move(buildDate));
}

}  // namespace artifactversion
