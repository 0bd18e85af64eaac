#pragma once
// One access-control entry of the SFTP attributes (versions 4 and later). The three numbers
// are uint32 on the wire and held here as signed 32-bit values, so a set top bit reads as
// negative. Immutable; may be shared between threads.
#include <cstdint>
#include <optional>
#include <string>

namespace common::sftp {

class ACL {
public:
    ACL(std::int32_t type, std::int32_t flags, std::int32_t mask, std::optional<std::string> who)
        : type_(type), flags_(flags), mask_(mask), who_(std::move(who)) {}

    std::int32_t getType() const noexcept { return type_; }
    std::int32_t getFlags() const noexcept { return flags_; }
    std::int32_t getMask() const noexcept { return mask_; }
    // Absent when the entry names no principal.
    const std::optional<std::string>& getWho() const noexcept { return who_; }

    friend bool operator==(const ACL&, const ACL&) = default;
    // "ACL [type=0, flags=0, mask=-2147483648, who=null]".
    std::string toString() const;

private:
    std::int32_t type_;
    std::int32_t flags_;
    std::int32_t mask_;
    std::optional<std::string> who_;
};

}  // namespace common::sftp
