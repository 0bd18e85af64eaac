// The Covrel enrolment of first-run onboarding: a device authorisation at the server the operator
// names, kept pending in the onboarding state until the operator's approval is polled.
#include "common/util/Utils.h"
#include "mcpcov/covrel/CovrelService.h"
#include "mcpcov/nodeonboarding/NodeOnboardingService.h"

namespace mcpcov::nodeonboarding {

using common::util::Utils;

namespace {

bool statusIs(const std::string& status, std::string_view expected) {
    return Utils::toLowerAscii(status) == expected;
}

}  // namespace

Json NodeOnboardingService::covrelStatusOf(const State& state) {
    const bool enrolled = covrelEnrolled(state);
    // An approved code is spent: once its device is gone it is nothing to show or to approve.
    const bool spent = state.covrelReady && !enrolled;
    Json map = Json::object();
    map["ready"] = enrolled;
    map["verificationUri"] = spent ? "" : state.covrelVerificationUri.value_or("");
    map["userCode"] = spent ? "" : state.covrelUserCode.value_or("");
    map["deviceCode"] = spent ? "" : state.covrelDeviceCode.value_or("");
    return map;
}

Json NodeOnboardingService::covrelStatus() {
    return covrelStatusOf(store_->snapshot());
}

Json NodeOnboardingService::startCovrel(const std::string& server) {
    std::lock_guard lock(mutex_);
    // Before any request: the device code and the tokens must not travel in the clear.
    const Uri validated = validateIssuer(server);
    const covrel::RegistrationResult result = covrel_->registerDevice(
        validated.text(), std::string(COVREL_CLIENT_ID), std::string(COVREL_SCOPE), std::string(COVREL_DEVICE_NAME),
        COVREL_POLL_INTERVAL_SECONDS, COVREL_MAX_WAIT_SECONDS, false, false, true);
    store_->update([&](State& state) {
        state.covrelServer = result.server;
        state.covrelClientId = std::string(COVREL_CLIENT_ID);
        state.covrelDeviceCode = result.deviceCode;
        state.covrelVerificationUri = result.verificationUri;
        state.covrelUserCode = result.userCode;
        state.covrelReady = false;
        state.lastError.reset();
    });
    return covrelStatus();
}

Json NodeOnboardingService::pollCovrel() {
    std::lock_guard lock(mutex_);
    const State state = store_->snapshot();
    // A spent code whose device was removed since is no enrolment in progress either.
    if (!state.covrelDeviceCode || (state.covrelReady && !covrelEnrolled(state)))
        throw platform::IllegalStateException("Covrel enrolment has not started");
    // An approved code is spent at the server: polling it again would only be refused and would
    // turn the finished enrolment back into a failed one (a second click of the page's button).
    if (state.covrelReady) {
        completeIfReady();
        return covrelStatusOf(state);
    }
    // Blocks for up to about COVREL_MAX_WAIT_SECONDS with the service lock held, so no other step
    // interleaves with the flow's pending key; the status answers meanwhile from the stored state.
    const covrel::RegistrationResult result = covrel_->pollRegistration(
        state.covrelServer.value_or(""), state.covrelClientId.value_or(std::string(COVREL_CLIENT_ID)),
        *state.covrelDeviceCode, state.covrelVerificationUri.value_or(""), state.covrelUserCode.value_or(""),
        COVREL_POLL_INTERVAL_SECONDS, COVREL_MAX_WAIT_SECONDS, false, true);
    const bool authorized = statusIs(result.status, "authorized");
    const bool settled = authorized || statusIs(result.status, "authorization_pending");
    store_->update([&](State& s) {
        s.covrelReady = authorized;
        if (settled)
            s.lastError.reset();
        else
            s.lastError = result.message;
    });
    // The readiness rule decides, whatever else is chosen: an approval with Pellix not chosen
    // completes, one with Pellix chosen waits for its provisioning.
    if (authorized) completeIfReady();
    return covrelStatus();
}

}  // namespace mcpcov::nodeonboarding
