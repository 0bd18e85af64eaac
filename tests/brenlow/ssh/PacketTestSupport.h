#pragma once
// Shared by the packet codec and key derivation tests: the vector loader for
// tests/data/brenlow/ssh, a padding source that replays fixed bytes, and components made by name
// through the process-wide registries, keyed as the transport keys them.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/ssh/components/ComponentManager.h"
#include "common/ssh/components/SecureRandom.h"
#include "common/ssh/components/SshCipher.h"
#include "common/ssh/components/SshHmac.h"
#include "common/ssh/components/jce/AES128Cbc.h"
#include "common/ssh/components/jce/AES192Cbc.h"
#include "common/ssh/components/jce/AES256Cbc.h"
#include "common/ssh/components/jce/ArcFour.h"
#include "common/ssh/components/jce/ArcFour128.h"
#include "common/ssh/components/jce/ArcFour256.h"
#include "common/ssh/components/jce/BlowfishCbc.h"
#include "common/ssh/components/jce/TripleDesCbc.h"
#include "common/ssh/compression/CompressionRegistry.h"
#include "common/ssh/compression/SshCompression.h"

namespace brenlow::ssh::packettest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes unhex(std::string_view hex) {
    if (hex.size() % 2 != 0) throw std::runtime_error("odd hex length");
    Bytes out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

inline std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (auto b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

inline Bytes randomBytes(std::size_t n, std::mt19937& rng) {
    Bytes b(n);
    for (auto& x : b)
        x = static_cast<std::uint8_t>(rng());
    return b;
}

// One block of "field = value" lines of a vector file.
class VectorCase {
public:
    VectorCase(std::string where) : where_(std::move(where)) {}
    const std::string& text(const std::string& field) const {
        auto it = fields_.find(field);
        if (it == fields_.end()) throw std::runtime_error(where_ + ": no field " + field);
        return it->second;
    }
    Bytes bytes(const std::string& field) const { return unhex(text(field)); }
    std::uint64_t number(const std::string& field) const { return std::stoull(text(field)); }
    const std::string& where() const { return where_; }
    void set(std::string field, std::string value) { fields_[std::move(field)] = std::move(value); }
    bool empty() const { return fields_.empty(); }

private:
    std::string where_;
    std::map<std::string, std::string> fields_;
};

// Every case of tests/data/brenlow/ssh/<name>: blocks separated by blank lines, "#" comments. A
// missing or empty file throws, so the test fails instead of passing on nothing.
inline std::vector<VectorCase> loadVectors(const std::string& name) {
    const std::string path = std::string(TOLVANE_TEST_DATA) + "/brenlow/ssh/" + name;
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open vector file " + path);
    auto trim = [](const std::string& s) {
        const auto first = s.find_first_not_of(" \t\r");
        if (first == std::string::npos) return std::string();
        return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
    };
    std::vector<VectorCase> cases;
    VectorCase current(name + ":1");
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        line = trim(line);
        if (line.empty() || line[0] == '#') {
            if (line.empty() && !current.empty()) {
                cases.push_back(current);
                current = VectorCase(name + ":" + std::to_string(lineNo + 1));
            }
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos) throw std::runtime_error(path + ":" + std::to_string(lineNo) + ": no '='");
        if (current.empty()) current = VectorCase(name + ":" + std::to_string(lineNo));
        current.set(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
    }
    if (!current.empty()) cases.push_back(current);
    if (cases.empty()) throw std::runtime_error("no vectors in " + path);
    return cases;
}

// Hands out queued byte strings, one per nextBytes call, and fails the test when a call asks for
// a length other than the next one queued. With nothing queued it counts upwards.
class FixedRandom : public common::ssh::components::SecureRandom {
public:
    // The queued bytes come out in order, however the encoder asks for them (it draws its
    // padding in runs); after them, a counter.
    void queue(const Bytes& bytes) { queued_.insert(queued_.end(), bytes.begin(), bytes.end()); }
    void nextBytes(std::span<std::uint8_t> out) override {
        for (auto& b : out) {
            if (queued_.empty()) {
                b = counter_++;
            } else {
                b = queued_.front();
                queued_.pop_front();
            }
        }
    }

private:
    std::deque<std::uint8_t> queued_;
    std::uint8_t counter_ = 0;
};

inline common::ssh::components::ComponentManager& manager() {
    return common::ssh::components::ComponentManager::getInstance();
}

// Every cipher there is: the process registry plus those it leaves out by default (CBC, RC4,
// Blowfish), which a context may still enable and the packet layer must then frame.
inline const common::ssh::components::ComponentFactory<common::ssh::components::SshCipher>& ciphers() {
    namespace jce = common::ssh::components::jce;
    static const auto all = [] {
        auto registry = manager().supportedSsh2CiphersCS();
        registry.add(std::make_shared<const jce::AES128Cbc::AES128CbcFactory>());
        registry.add(std::make_shared<const jce::AES192Cbc::AES192CbcFactory>());
        registry.add(std::make_shared<const jce::AES256Cbc::AES256CbcFactory>());
        registry.add(std::make_shared<const jce::TripleDesCbc::TripleDesCbcFactory>());
        registry.add(std::make_shared<const jce::BlowfishCbc::BlowfishCbcFactory>());
        registry.add(std::make_shared<const jce::ArcFour::ArcFourFactory>());
        registry.add(std::make_shared<const jce::ArcFour128::ArcFour128Factory>());
        registry.add(std::make_shared<const jce::ArcFour256::ArcFour256Factory>());
        return registry;
    }();
    return all;
}

// A cipher keyed for `mode` with leading bytes of `iv` and `key`, as the transport keys it.
inline std::unique_ptr<common::ssh::components::SshCipher> makeCipher(const std::string& name, int mode,
                                                                      const Bytes& iv, const Bytes& key) {
    auto cipher = ciphers().getInstance(name);
    cipher->init(mode, iv, key);
    return cipher;
}

inline std::unique_ptr<common::ssh::components::SshHmac> makeMac(const std::string& name, const Bytes& key) {
    auto mac = manager().supportedHMacsCS().getInstance(name);
    mac->init(key);
    return mac;
}

inline std::unique_ptr<common::ssh::compression::SshCompression> makeCompression(const std::string& name, int type) {
    auto compression = common::ssh::compression::CompressionRegistry::newRegistry(&manager()).getInstance(name);
    compression->init(type, common::ssh::compression::SshCompression::DEFAULT_COMPRESSION_LEVEL);
    return compression;
}

}  // namespace brenlow::ssh::packettest
