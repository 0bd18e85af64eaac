#include "client/SimpleClientAuthenticator.h"

#include <mutex>
#include <utility>

#include "common/logger/Log.h"

namespace client {

using common::logger::Log;

bool SimpleClientAuthenticator::processMessage(common::util::ByteArrayReader&) {
    return false;
}

void SimpleClientAuthenticator::failure() {
    Log::debug("{} authentication failed", getName());
    done(false);
}

void SimpleClientAuthenticator::success() {
    Log::debug("{} authentication succeeded", getName());
    {
        std::lock_guard lock(getLock());
        continuingMethods_.clear();
        partial_ = false;
    }
    done(true);
}

void SimpleClientAuthenticator::success(bool partial, std::vector<std::string> methods) {
    Log::debug("{} authentication succeeded partial={}", getName(), partial);
    {
        std::lock_guard lock(getLock());
        continuingMethods_ = std::move(methods);
        partial_ = partial;
    }
    done(true);
}

void SimpleClientAuthenticator::cancel() {
    cancelled_ = true;
    Log::debug("{} authentication cancelled", getName());
    done(false);
}

std::vector<std::string> SimpleClientAuthenticator::getContinuingMethods() const {
    std::lock_guard lock(getLock());
    return continuingMethods_;
}

}  // namespace client
