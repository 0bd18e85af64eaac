#include "common/util/Uuid.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "platform/Errors.h"

namespace common::util {
namespace {

constexpr std::size_t UUID_BYTES = 16;

// Random bytes drawn from OpenSSL in batches: each draw takes the generator's lock and checks
// the process id, which costs more than the bytes themselves when one UUID is made per request
// (a handle per opened file). One pool per thread, so nothing is shared. A forked child would
// repeat its parent's unused bytes; the program never forks.
class RandomPool {
public:
    std::span<const std::uint8_t, UUID_BYTES> next() {
        if (used_ == bytes_.size()) {
            if (RAND_bytes(bytes_.data(), static_cast<int>(bytes_.size())) != 1)
                throw platform::IllegalStateException("RAND_bytes failed");
            used_ = 0;
        }
        std::span<const std::uint8_t, UUID_BYTES> out(bytes_.data() + used_, UUID_BYTES);
        used_ += UUID_BYTES;
        return out;
    }

private:
    std::array<std::uint8_t, UUID_BYTES * 64> bytes_{};
    std::size_t used_ = bytes_.size();
};

}  // namespace

std::string Uuid::randomV4() {
    thread_local RandomPool pool;
    std::array<std::uint8_t, UUID_BYTES> bytes{};
    const auto drawn = pool.next();
    std::copy(drawn.begin(), drawn.end(), bytes.begin());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 10
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(hex[bytes[i] >> 4]);
        text.push_back(hex[bytes[i] & 0x0F]);
    }
    return text;
}

}  // namespace common::util
