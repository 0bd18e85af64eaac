#pragma once
// The key exchanges of one role that passed their self-test, built once per process: the test
// prepares key material for every algorithm, too costly to repeat per context. Each context works
// on its own copy. Any thread; the first caller builds while later ones wait.
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "brenlow/ssh/SshKeyExchange.h"
#include "common/ssh/components/ComponentFactory.h"

namespace brenlow::ssh {

class VerifiedKeyExchanges {
public:
    using Factory = common::ssh::components::ComponentFactory<SshKeyExchange>;

    // A copy of the list, which `build` makes on the first call only (a failing build leaves it
    // to the next call).
    Factory copy(const std::function<Factory()>& build) {
        std::lock_guard lock(mutex_);
        if (!verified_) verified_.emplace(build());
        return verified_->clone();
    }

private:
    std::mutex mutex_;
    std::optional<Factory> verified_;  // guarded by mutex_
};

}  // namespace brenlow::ssh
