#pragma once
// Reading helpers the connection service's sources share: a message's fields after its number.
#include <cstdint>
#include <span>
#include <vector>

#include "common/util/ByteArrayReader.h"

namespace brenlow::ssh::connection_messages {

// The reader over the message, past its number.
inline common::util::ByteArrayReader readerAfterNumber(std::span<const std::uint8_t> payload) {
    common::util::ByteArrayReader reader(payload);
    reader.skip(1);
    return reader;
}

// What is left of the message.
inline std::vector<std::uint8_t> remaining(common::util::ByteArrayReader& reader) {
    std::vector<std::uint8_t> bytes(reader.available());
    if (!bytes.empty()) reader.readFully(bytes);
    return bytes;
}

}  // namespace brenlow::ssh::connection_messages
