#include "brenlow/ssh/KeyExchangeState.h"

#include <algorithm>
#include <utility>

namespace brenlow::ssh {

void KeyExchangeState::start() {
    std::lock_guard lock(mutex_);
    if (phase_ == Phase::IDLE) phase_ = Phase::EXPECT_KEX_INIT;
}

bool KeyExchangeState::acceptKexInit() const {
    std::lock_guard lock(mutex_);
    return phase_ == Phase::IDLE || phase_ == Phase::EXPECT_KEX_INIT;
}

void KeyExchangeState::beginAlgorithm(Steps expected, bool discardNext) {
    std::lock_guard lock(mutex_);
    expected_ = std::move(expected);
    step_ = 0;
    discardNext_ = discardNext;
    newKeysReceived_ = false;
    newKeysSent_ = false;
    phase_ = Phase::EXPECT_ALGORITHM_MESSAGE;
}

bool KeyExchangeState::discardAlgorithmMessage() {
    std::lock_guard lock(mutex_);
    if (!discardNext_ || phase_ != Phase::EXPECT_ALGORITHM_MESSAGE) return false;
    discardNext_ = false;
    return true;
}

bool KeyExchangeState::acceptAlgorithmMessage(std::int32_t messageNumber) {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::EXPECT_ALGORITHM_MESSAGE) return false;
    if (step_ < 0 || static_cast<std::size_t>(step_) >= expected_.size()) return false;
    if (!contains(expected_[static_cast<std::size_t>(step_)], messageNumber)) return false;
    ++step_;
    if (static_cast<std::size_t>(step_) == expected_.size()) phase_ = Phase::EXPECT_NEWKEYS;
    return true;
}

bool KeyExchangeState::acceptNewKeys() {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::EXPECT_NEWKEYS || newKeysReceived_) return false;
    newKeysReceived_ = true;
    return true;
}

void KeyExchangeState::sentNewKeys() {
    std::lock_guard lock(mutex_);
    newKeysSent_ = true;
}

bool KeyExchangeState::complete() {
    std::lock_guard lock(mutex_);
    if (!newKeysReceived_ || !newKeysSent_) return false;
    phase_ = Phase::IDLE;
    newKeysReceived_ = false;
    newKeysSent_ = false;
    return true;
}

KeyExchangeState::Phase KeyExchangeState::getPhase() const {
    std::lock_guard lock(mutex_);
    return phase_;
}

std::int32_t KeyExchangeState::getStep() const {
    std::lock_guard lock(mutex_);
    return step_;
}

bool KeyExchangeState::isDiscardNext() const {
    std::lock_guard lock(mutex_);
    return discardNext_;
}

bool KeyExchangeState::isNewKeysReceived() const {
    std::lock_guard lock(mutex_);
    return newKeysReceived_;
}

bool KeyExchangeState::isNewKeysSent() const {
    std::lock_guard lock(mutex_);
    return newKeysSent_;
}

KeyExchangeState::Steps KeyExchangeState::expectedMessages(std::string_view keyExchange, bool serverRole) {
    if (keyExchange.find("group-exchange") != std::string_view::npos)
        return serverRole ? Steps{{30, 34}, {32}} : Steps{{31}, {33}};
    if (keyExchange.find("rsa") != std::string_view::npos) return serverRole ? Steps{{31}} : Steps{{30}, {32}};
    return serverRole ? Steps{{30}} : Steps{{31}};
}

bool KeyExchangeState::contains(std::span<const std::int32_t> numbers, std::int32_t number) noexcept {
    return std::find(numbers.begin(), numbers.end(), number) != numbers.end();
}

}  // namespace brenlow::ssh
