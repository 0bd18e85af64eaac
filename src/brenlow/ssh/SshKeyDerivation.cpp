#include "brenlow/ssh/SshKeyDerivation.h"

#include <openssl/crypto.h>

#include <limits>
#include <string>

#include "platform/Errors.h"

namespace brenlow::ssh {

namespace {

// Appends one digest output to the key and wipes the digest's own copy.
void appendBlock(std::vector<std::uint8_t>& key, std::vector<std::uint8_t> block) {
    key.insert(key.end(), block.begin(), block.end());
    OPENSSL_cleanse(block.data(), block.size());
}

}  // namespace

std::vector<std::uint8_t> SshKeyDerivation::deriveSshKey(common::ssh::components::Digest& digest,
                                                         std::span<const std::uint8_t> k,
                                                         std::span<const std::uint8_t> h, char letter,
                                                         std::span<const std::uint8_t> sessionId, std::size_t length) {
    if (k.size() > std::numeric_limits<std::uint32_t>::max())
        throw platform::IllegalArgumentException("Shared secret of " + std::to_string(k.size()) +
                                                 " bytes is too long for an mpint");
    digest.reset();
    digest.putInt(static_cast<std::uint32_t>(k.size()));
    digest.putBytes(k);
    digest.putBytes(h);
    digest.putByte(static_cast<std::uint8_t>(letter));
    digest.putBytes(sessionId);
    std::vector<std::uint8_t> first = digest.doFinal();
    const std::size_t blockSize = first.size();
    if (blockSize == 0) throw platform::IllegalStateException("The digest produced no output");

    std::vector<std::uint8_t> key;
    // Sized once, so growing never leaves a copy of key material in freed memory.
    const std::size_t blocks = length <= blockSize ? 1 : (length + blockSize - 1) / blockSize;
    key.reserve(blocks * blockSize);
    appendBlock(key, std::move(first));
    while (key.size() < length) {
        digest.reset();
        digest.putInt(static_cast<std::uint32_t>(k.size()));
        digest.putBytes(k);
        digest.putBytes(h);
        digest.putBytes(key);
        appendBlock(key, digest.doFinal());
    }
    return key;
}

}  // namespace brenlow::ssh
