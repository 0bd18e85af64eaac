#pragma once
// A file's POSIX permission bits as an immutable value: the nine read/write/execute bits of
// owner, group and others, plus the set-user-id, set-group-id and sticky bits. The special
// bits travel in the mask so that a stat followed by a set (or a server relaying a local
// file) never clears them; the nine-letter mode string shows only the nine permissions.
// Immutable once built, so it may be shared between threads; a builder belongs to one thread.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common::sftp {

// Declared in the order of the mode string's letters.
enum class PosixPermission {
    OWNER_READ,
    OWNER_WRITE,
    OWNER_EXECUTE,
    GROUP_READ,
    GROUP_WRITE,
    GROUP_EXECUTE,
    OTHERS_READ,
    OTHERS_WRITE,
    OTHERS_EXECUTE,
};

class PosixPermissions {
public:
    static constexpr std::int32_t SET_USER_ID = 04000;
    static constexpr std::int32_t SET_GROUP_ID = 02000;
    static constexpr std::int32_t STICKY = 01000;
    static constexpr std::int32_t SPECIAL_BITS = SET_USER_ID | SET_GROUP_ID | STICKY;

    class PosixPermissionsBuilder {
    public:
        PosixPermissionsBuilder() = default;

        // Replaces everything (special bits included) with the permissions of a nine-letter
        // mode string such as "rwxr-xr-x". Anything else throws platform::IllegalArgumentException
        // "Invalid mode" and leaves the builder empty.
        PosixPermissionsBuilder& fromFileModeString(std::string_view mode);
        // Adds the permissions and special bits set in a mode word; file-type bits are ignored.
        PosixPermissionsBuilder& withBitmaskFlags(std::int32_t flags);
        PosixPermissionsBuilder& withPermissions(std::initializer_list<PosixPermission> permissions);
        PosixPermissionsBuilder& withPermissions(std::span<const PosixPermission> permissions);
        PosixPermissionsBuilder& withAllRead();
        PosixPermissionsBuilder& withAllWrite();
        PosixPermissionsBuilder& withAllExecute();
        PosixPermissionsBuilder& withSetUserId();
        PosixPermissionsBuilder& withSetGroupId();
        PosixPermissionsBuilder& withSticky();
        PosixPermissions build() const;

    private:
        friend class PosixPermissions;
        void add(PosixPermission permission);

        std::vector<PosixPermission> permissions_;  // insertion order, no duplicates
        std::int32_t specialBits_ = 0;
    };

    explicit PosixPermissions(const PosixPermissionsBuilder& builder);

    // In the order the builder received them.
    const std::vector<PosixPermission>& getPermissions() const noexcept { return permissions_; }
    // 0 to 07777.
    std::int64_t asLong() const noexcept { return mask_; }
    // Four octal digits: the special bits, then owner, group and others ("0755", "4755").
    std::string asMaskString() const;
    // Nine letters of r, w, x or "-"; the special bits are not shown.
    std::string asFileModesString() const;
    bool isSetUserId() const noexcept { return (mask_ & SET_USER_ID) != 0; }
    bool isSetGroupId() const noexcept { return (mask_ & SET_GROUP_ID) != 0; }
    bool isSticky() const noexcept { return (mask_ & STICKY) != 0; }

    static std::int32_t toMask(PosixPermission permission) noexcept;

    // Equal exactly when the masks are; the order of the permissions does not matter.
    bool equals(const PosixPermissions& other) const noexcept { return mask_ == other.mask_; }
    friend bool operator==(const PosixPermissions& a, const PosixPermissions& b) noexcept { return a.equals(b); }
    std::int32_t hashCode() const noexcept { return 31 + mask_; }
    std::string toString() const;

private:
    std::vector<PosixPermission> permissions_;
    std::int32_t mask_;
};

}  // namespace common::sftp
