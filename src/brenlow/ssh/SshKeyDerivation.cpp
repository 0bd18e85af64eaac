#include "brenlow/ssh/SshKeyDerivation.h"

#include <algorithm>
#include <limits>
#include <string>

#include "platform/Errors.h"

namespace brenlow::ssh {

common::util::SecretBytes SshKeyDerivation::deriveSshKey(common::ssh::components::Digest& digest,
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
    // Each digest output is held where it is wiped even when a later step throws.
    common::util::SecretBytes block(digest.doFinal());
    const std::size_t blockSize = block.size();
    if (blockSize == 0) throw platform::IllegalStateException("The digest produced no output");

    // Sized once, so filling it never leaves a copy of key material in freed memory.
    const std::size_t blocks = length <= blockSize ? 1 : (length + blockSize - 1) / blockSize;
    common::util::SecretBytes key(blocks * blockSize);
    std::copy(block.span().begin(), block.span().end(), key.data());
    for (std::size_t filled = blockSize; filled < key.size(); filled += blockSize) {
        digest.reset();
        digest.putInt(static_cast<std::uint32_t>(k.size()));
        digest.putBytes(k);
        digest.putBytes(h);
        digest.putBytes(key.span().first(filled));
        block = common::util::SecretBytes(digest.doFinal());
        if (block.size() != blockSize) throw platform::IllegalStateException("The digest changed its output size");
        std::copy(block.span().begin(), block.span().end(), key.data() + filled);
    }
    return key;
}

}  // namespace brenlow::ssh
