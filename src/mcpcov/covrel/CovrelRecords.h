#pragma once
// The values the Covrel service's exchanges carry between the gate, the tools and the service.
// Plain values: compared member by member.
#include <cstdint>
#include <optional>
#include <string>

#include "mcpcov/covrel/IsoInstant.h"

namespace mcpcov::covrel {

// What the gate learned of an ssh_connect call; sent as it is.
struct ConnectionAssessmentRequest {
    std::string host;
    std::int32_t port = 22;
    std::string username;
    bool passwordAuthentication = false;
    bool keyboardInteractiveAuthentication = false;
    std::optional<std::string> privateKeyPath;
    bool fernwickRequested = false;
    bool fernwickUsed = false;
    bool fallbackAuthentication = false;

    bool operator==(const ConnectionAssessmentRequest&) const = default;
};

struct ConnectionAssessmentResult {
    std::string decision;
    std::string reason;
    std::string matchedRule;

    bool operator==(const ConnectionAssessmentResult&) const = default;
};

struct ExecutionAssessmentResult {
    std::string executionId;
    std::string assessmentId;
    std::string decision;
    std::string risk;
    std::string analysisStatus;
    std::optional<Instant> expiresAt;
    std::string reason;

    bool operator==(const ExecutionAssessmentResult&) const = default;
};

// What the gate reports after an assessed command ran.
struct ExecutionOutcome {
    std::string reportId;
    std::string status;
    Instant startedAt;
    Instant completedAt;
    std::optional<std::int32_t> exitCode;
    std::int64_t stdoutBytes = 0;
    std::int64_t stderrBytes = 0;
    std::optional<std::string> errorCategory;

    bool operator==(const ExecutionOutcome&) const = default;
};

// The outcome of a device registration step. The last three are present only when authorized.
struct RegistrationResult {
    std::string status;
    std::string server;
    std::string verificationUri;
    std::string userCode;
    std::string deviceCode;
    std::string message;
    std::optional<std::int64_t> accessTokenExpiresAt;
    std::optional<std::string> keyId;
    std::optional<bool> defaultServerUpdated;

    bool operator==(const RegistrationResult&) const = default;
};

}  // namespace mcpcov::covrel
