/*
 * Supplies key exchanges whose listing data a test picks freely and whose protocol side does
 * nothing. The factory holds a name, level and priority and passes them to each exchange it
 * creates; no later call changes an exchange, so call order doesn't matter.
 */
#pragma once
// A key exchange that is only a name, a level and a priority, so that contexts have a
// key-exchange registry to filter, order and list.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brenlow/ssh/SshKeyExchange.h"
#include "common/ssh/components/SecurityLevel.h"

namespace brenlow::ssh::test {

class NamedKeyExchange : public SshKeyExchange {
public:
    // Level and priority are stored unchecked, so negative or duplicate priorities are accepted.
    NamedKeyExchange(std::string name, common::ssh::components::SecurityLevel level, std::int32_t priority)
        : name_(std::move(name)), level_(level), priority_(priority) {}
    std::string getAlgorithm() const override { return name_; }
    std::int32_t getPriority() const override { return priority_; }
    common::ssh::components::SecurityLevel getSecurityLevel() const override { return level_; }
    // Ignores all its arguments, so the hash, host key, signature and secret stay empty
    // afterwards.
    void init(SshTransport&, const std::string&, const std::string&, std::span<const std::uint8_t>,
              std::span<const std::uint8_t>, std::shared_ptr<common::ssh::components::SshPrivateKey>,
              std::shared_ptr<common::ssh::components::SshPublicKey>, bool, bool) override {}
    bool processMessage(std::span<const std::uint8_t>) override { return false; }
    std::vector<std::uint8_t> getExchangeHash() const override { return {}; }
    // Fixed whatever the name says, so an exchange named for another hash still reports this one.
    std::string getHashAlgorithm() const override { return "SHA-256"; }
    std::vector<std::uint8_t> getHostKey() const override { return {}; }
    std::vector<std::uint8_t> getSignature() const override { return {}; }
    common::util::SecretBytes getSecret() const override { return {}; }
    // Stays false even after setReceivedNewKeys(true), because the setters discard their argument.
    bool hasReceivedNewKeys() const override { return false; }
    bool hasSentNewKeys() const override { return false; }
    void setReceivedNewKeys(bool) override {}
    void setSentNewKeys(bool) override {}

private:
    std::string name_;
    common::ssh::components::SecurityLevel level_;
    std::int32_t priority_;
};

class NamedKeyExchangeFactory : public SshKeyExchangeFactory {
public:
    NamedKeyExchangeFactory(std::string name, common::ssh::components::SecurityLevel level, std::int32_t priority)
        : name_(std::move(name)), level_(level), priority_(priority) {}
    // Copies the name instead of moving it, so repeated calls give equal, independent exchanges
    // that can outlive the factory.
    std::unique_ptr<SshKeyExchange> create() const override {
        return std::make_unique<NamedKeyExchange>(name_, level_, priority_);
    }
    // The single key equals getAlgorithm() of the created exchange.
    std::vector<std::string> getKeys() const override { return {name_}; }

private:
    std::string name_;
    common::ssh::components::SecurityLevel level_;
    std::int32_t priority_;
};

}  // namespace brenlow::ssh::test
