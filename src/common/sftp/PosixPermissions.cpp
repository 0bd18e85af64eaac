#include "common/sftp/PosixPermissions.h"

#include <algorithm>
#include <array>

#include "platform/Errors.h"

namespace common::sftp {

namespace {

constexpr std::array<PosixPermission, 9> kAll = {
    PosixPermission::OWNER_READ,  PosixPermission::OWNER_WRITE,  PosixPermission::OWNER_EXECUTE,
    PosixPermission::GROUP_READ,  PosixPermission::GROUP_WRITE,  PosixPermission::GROUP_EXECUTE,
    PosixPermission::OTHERS_READ, PosixPermission::OTHERS_WRITE, PosixPermission::OTHERS_EXECUTE,
};
constexpr std::string_view kLetters = "rwxrwxrwx";

}  // namespace

using Builder = PosixPermissions::PosixPermissionsBuilder;

void Builder::add(PosixPermission permission) {
    if (std::find(permissions_.begin(), permissions_.end(), permission) == permissions_.end())
        permissions_.push_back(permission);
}

Builder& Builder::fromFileModeString(std::string_view mode) {
    permissions_.clear();
    specialBits_ = 0;
    if (mode.size() != kLetters.size()) throw platform::IllegalArgumentException("Invalid mode");
    for (std::size_t i = 0; i < mode.size(); ++i) {
        if (mode[i] != kLetters[i] && mode[i] != '-') throw platform::IllegalArgumentException("Invalid mode");
    }
    for (std::size_t i = 0; i < mode.size(); ++i) {
        if (mode[i] != '-') add(kAll[i]);
    }
    return *this;
}

Builder& Builder::withBitmaskFlags(std::int32_t flags) {
    for (PosixPermission p : kAll) {
        if ((flags & toMask(p)) != 0) add(p);
    }
    specialBits_ |= flags & SPECIAL_BITS;
    return *this;
}

Builder& Builder::withPermissions(std::initializer_list<PosixPermission> permissions) {
    return withPermissions(std::span<const PosixPermission>(permissions.begin(), permissions.size()));
}

Builder& Builder::withPermissions(std::span<const PosixPermission> permissions) {
    for (PosixPermission p : permissions)
        add(p);
    return *this;
}

Builder& Builder::withAllRead() {
    return withPermissions({PosixPermission::OWNER_READ, PosixPermission::GROUP_READ, PosixPermission::OTHERS_READ});
}

Builder& Builder::withAllWrite() {
    return withPermissions({PosixPermission::OWNER_WRITE, PosixPermission::GROUP_WRITE, PosixPermission::OTHERS_WRITE});
}

Builder& Builder::withAllExecute() {
    return withPermissions(
        {PosixPermission::OWNER_EXECUTE, PosixPermission::GROUP_EXECUTE, PosixPermission::OTHERS_EXECUTE});
}

Builder& Builder::withSetUserId() {
    specialBits_ |= SET_USER_ID;
    return *this;
}

Builder& Builder::withSetGroupId() {
    specialBits_ |= SET_GROUP_ID;
    return *this;
}

Builder& Builder::withSticky() {
    specialBits_ |= STICKY;
    return *this;
}

PosixPermissions Builder::build() const {
    return PosixPermissions(*this);
}

PosixPermissions::PosixPermissions(const PosixPermissionsBuilder& builder)
    : permissions_(builder.permissions_), mask_(builder.specialBits_) {
    for (PosixPermission p : permissions_)
        mask_ |= toMask(p);
}

std::int32_t PosixPermissions::toMask(PosixPermission permission) noexcept {
    switch (permission) {
        case PosixPermission::OWNER_READ:
            return 0400;
        case PosixPermission::OWNER_WRITE:
            return 0200;
        case PosixPermission::OWNER_EXECUTE:
            return 0100;
        case PosixPermission::GROUP_READ:
            return 040;
        case PosixPermission::GROUP_WRITE:
            return 020;
        case PosixPermission::GROUP_EXECUTE:
            return 010;
        case PosixPermission::OTHERS_READ:
            return 04;
        case PosixPermission::OTHERS_WRITE:
            return 02;
        case PosixPermission::OTHERS_EXECUTE:
            return 01;
    }
    return 0;
}

std::string PosixPermissions::asMaskString() const {
    std::string text(4, '0');
    text[0] = static_cast<char>('0' + ((mask_ >> 9) & 7));
    text[1] = static_cast<char>('0' + ((mask_ >> 6) & 7));
    text[2] = static_cast<char>('0' + ((mask_ >> 3) & 7));
    text[3] = static_cast<char>('0' + (mask_ & 7));
    return text;
}

std::string PosixPermissions::asFileModesString() const {
    std::string text(kLetters.size(), '-');
    for (std::size_t i = 0; i < kAll.size(); ++i) {
        if ((mask_ & toMask(kAll[i])) != 0) text[i] = kLetters[i];
    }
    return text;
}

std::string PosixPermissions::toString() const {
    return "PosixPermissions [asFileModesString()=" + asFileModesString() + ", asMaskString()=" + asMaskString() + "]";
}

}  // namespace common::sftp
