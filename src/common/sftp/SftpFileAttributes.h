#pragma once
// A file's SFTP attributes and the ATTRS record codec for protocol versions 3 to 6. One object
// can be written in any version: the flags word says which fields it carries, and the writer
// puts a field on the wire exactly when its flag is set and the version has that field.
// Attributes are immutable and may be shared between threads; a builder belongs to one thread.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sftp/ACL.h"
#include "common/sftp/FileTime.h"
#include "common/sftp/PosixPermissions.h"
#include "common/util/ByteArrayReader.h"
#include "common/util/UnsignedInteger32.h"
#include "common/util/UnsignedInteger64.h"

namespace common::sftp {

class SftpFileAttributes {
public:
    static constexpr int SSH_FILEXFER_TYPE_REGULAR = 1;
    static constexpr int SSH_FILEXFER_TYPE_DIRECTORY = 2;
    static constexpr int SSH_FILEXFER_TYPE_SYMLINK = 3;
    static constexpr int SSH_FILEXFER_TYPE_SPECIAL = 4;
    static constexpr int SSH_FILEXFER_TYPE_UNKNOWN = 5;
    static constexpr int SSH_FILEXFER_TYPE_SOCKET = 6;
    static constexpr int SSH_FILEXFER_TYPE_CHAR_DEVICE = 7;
    static constexpr int SSH_FILEXFER_TYPE_BLOCK_DEVICE = 8;
    static constexpr int SSH_FILEXFER_TYPE_FIFO = 9;

    static constexpr std::uint32_t SSH_FILEXFER_ATTR_SIZE = 0x00000001;
    static constexpr std::uint32_t SSH_FILEXFER_ATTR_UIDGID = 0x00000002;
    static constexpr std::uint32_t SSH_FILEXFER_ATTR_PERMISSIONS = 0x00000004;
    static constexpr std::uint32_t SSH_FILEXFER_ATTR_ACMODTIME = 0x00000008;
    static constexpr std::uint32_t SSH_FILEXFER_ATTR_ACCESSTIME = 0x00000008;
    static constexpr std::uint32_t SSH_FILEXFER_ATTR_CREATETIME = 0x00000010;
    static constexpr std::uint32_t SSH_FILEXFER_ATTR_MODIFYTIME = 0x00000020;
    static constexpr std::uint32_t SSH_FILEXFER_ATTR_ACL = 0x00000040;
    static constexpr std::uint32_t SSH_FILEXFER_ATTR_OWNERGROUP = 0x00000080;
    static constexpr std::uint32_t SSH_FILEXFER_ATTR_SUBSECOND_TIMES = 0x00000100;
    static constexpr std::uint32_t SSH_FILEXFER_ATTR_BITS = 0x00000200;
    static constexpr std::uint32_t SSH_FILEXFER_ATTR_ALLOCATION_SIZE = 0x00000400;
    static constexpr std::uint32_t SSH_FILEXFER_ATTR_TEXT_HINT = 0x00000800;
    static constexpr std::uint32_t SSH_FILEXFER_ATTR_MIME_TYPE = 0x00001000;
    static constexpr std::uint32_t SSH_FILEXFER_ATTR_LINK_COUNT = 0x00002000;
    static constexpr std::uint32_t SSH_FILEXFER_ATTR_UNTRANSLATED_NAME = 0x00004000;
    static constexpr std::uint32_t SSH_FILEXFER_ATTR_CTIME = 0x00008000;
    static constexpr std::uint32_t SSH_FILEXFER_ATTR_EXTENDED = 0x80000000;

    using ExtendedAttributes = std::map<std::string, std::vector<std::uint8_t>>;

    // The fields a builder fills and the attributes then carry; absent ones are not on the wire.
    struct Fields {
        std::uint32_t flags = 0;
        int type = 0;
        std::optional<common::util::UnsignedInteger64> size;
        std::optional<common::util::UnsignedInteger64> allocationSize;
        std::optional<std::int32_t> uid;
        std::optional<std::int32_t> gid;
        std::optional<std::string> username;
        std::optional<std::string> group;
        std::optional<PosixPermissions> permissions;
        std::optional<FileTime> accessTime;
        std::optional<FileTime> modifiedTime;
        std::optional<FileTime> createTime;
        std::optional<FileTime> attributeChangeTime;
        std::optional<common::util::UnsignedInteger32> aclFlags;
        std::vector<ACL> acl;
        std::optional<common::util::UnsignedInteger32> attributeBits;
        std::optional<common::util::UnsignedInteger32> validAttributeBits;
        std::optional<std::uint8_t> textHint;
        std::optional<std::string> mimeType;
        std::optional<std::int32_t> linkCount;
        std::optional<std::string> untranslatedName;
        ExtendedAttributes extendedAttributes;
    };

    class SftpFileAttributesBuilder {
    public:
        // Version 4, no character set name, every field absent.
        SftpFileAttributesBuilder() = default;

        // A builder for `version` filled from one ATTRS record of the reader (fromPacket).
        static SftpFileAttributesBuilder of(common::util::ByteArrayReader& reader, int version,
                                            std::optional<std::string> charsetName);
        // As `of`, for a record a client sent in a request: a field its flags name but the data cuts
        // short, an ACL longer than the data or a negative extended count throws
        // platform::IOException instead of leaving the field absent.
        static SftpFileAttributesBuilder ofRequest(common::util::ByteArrayReader& reader, int version,
                                                   std::optional<std::string> charsetName);
        // Only the type and the character set name; version 4, flags 0.
        static SftpFileAttributesBuilder ofType(int type, std::optional<std::string> charsetName);

        SftpFileAttributesBuilder& asVersion(int version);
        SftpFileAttributesBuilder& withCharsetEncoding(std::optional<std::string> charsetName);
        SftpFileAttributesBuilder& withType(int type);
        // Replaces the flags word, for callers that set fields with withUidOrUsername and friends.
        SftpFileAttributesBuilder& withFlags(std::uint32_t flags);
        SftpFileAttributesBuilder& addFlags(std::uint32_t flags);

        // Each of these stores the value and sets the field's flag bit.
        SftpFileAttributesBuilder& withSize(const common::util::UnsignedInteger64& size);
        SftpFileAttributesBuilder& withAllocationSize(const common::util::UnsignedInteger64& size);
        SftpFileAttributesBuilder& withPermissions(const PosixPermissions& permissions);
        // Version 3's numeric owner and group (flag 0x00000002).
        SftpFileAttributesBuilder& withUid(std::int32_t uid);
        SftpFileAttributesBuilder& withGid(std::int32_t gid);
        SftpFileAttributesBuilder& withLastAccessTime(const FileTime& time);
        SftpFileAttributesBuilder& withLastModifiedTime(const FileTime& time);
        SftpFileAttributesBuilder& withCreateTime(const FileTime& time);
        SftpFileAttributesBuilder& withAttributeChangeTime(const FileTime& time);
        // Sets the ACL entries and, for version 6, the acl-flags.
        SftpFileAttributesBuilder& withAcl(std::vector<ACL> acl,
                                           std::optional<common::util::UnsignedInteger32> aclFlags);
        SftpFileAttributesBuilder& withAttributeBits(const common::util::UnsignedInteger32& bits,
                                                     std::optional<common::util::UnsignedInteger32> validBits);
        SftpFileAttributesBuilder& withTextHint(std::uint8_t hint);
        SftpFileAttributesBuilder& withMimeType(std::string mimeType);
        SftpFileAttributesBuilder& withLinkCount(std::int32_t count);
        SftpFileAttributesBuilder& withUntranslatedName(std::string name);
        SftpFileAttributesBuilder& withExtendedAttribute(std::string name, std::vector<std::uint8_t> value);

        // Owner name; sets the owner-and-group flag when a name is given.
        SftpFileAttributesBuilder& withUsername(std::optional<std::string> username);
        // Group name; the owner-and-group flag then follows whether any name is present.
        SftpFileAttributesBuilder& withGroup(std::optional<std::string> group);
        // A decimal signed 32-bit number sets the uid (and clears the name), other text the
        // owner name (and clears the uid); absent clears both. The flags word is not touched.
        SftpFileAttributesBuilder& withUidOrUsername(std::optional<std::string> value);
        SftpFileAttributesBuilder& withGidOrGroup(std::optional<std::string> value);

        // Decodes one ATTRS record for the builder's version, replacing every field. Short
        // fixed-width fields stay absent; a string longer than the data left throws
        // platform::IOException, and running out inside the ACL or the extended pairs throws
        // platform::EOFException (the builder is then partly filled and should be dropped); so
        // does a time stamp out of range.
        SftpFileAttributesBuilder& fromPacket(common::util::ByteArrayReader& reader);

        SftpFileAttributes build() const;

    private:
        friend class SftpFileAttributes;
        void clearFields();

        int version_ = 4;
        bool strict_ = false;  // set by ofRequest for the one decode it runs
        std::optional<std::string> charsetName_;
        Fields f_;
    };

    // Copies the builder's values; an unsupported character set name becomes "ISO-8859-1".
    explicit SftpFileAttributes(const SftpFileAttributesBuilder& builder);

    std::uint32_t getFlags() const noexcept { return f_.flags; }
    bool isFlagSet(std::uint32_t bits) const noexcept { return (f_.flags & bits) == bits; }
    int getType() const noexcept { return f_.type; }
    const std::string& getCharsetEncoding() const noexcept { return charset_; }

    const std::optional<common::util::UnsignedInteger64>& size() const noexcept { return f_.size; }
    const std::optional<common::util::UnsignedInteger64>& allocationSize() const noexcept { return f_.allocationSize; }
    const std::optional<PosixPermissions>& permissions() const noexcept { return f_.permissions; }
    const std::optional<std::int32_t>& uid() const noexcept { return f_.uid; }
    const std::optional<std::int32_t>& gid() const noexcept { return f_.gid; }
    const std::optional<std::string>& username() const noexcept { return f_.username; }
    const std::optional<std::string>& group() const noexcept { return f_.group; }
    const std::optional<FileTime>& accessTime() const noexcept { return f_.accessTime; }
    const std::optional<FileTime>& modifiedTime() const noexcept { return f_.modifiedTime; }
    const std::optional<FileTime>& createTime() const noexcept { return f_.createTime; }
    const std::optional<FileTime>& attributeChangeTime() const noexcept { return f_.attributeChangeTime; }
    const std::optional<common::util::UnsignedInteger32>& aclFlags() const noexcept { return f_.aclFlags; }
    const std::vector<ACL>& acl() const noexcept { return f_.acl; }
    const std::optional<common::util::UnsignedInteger32>& attributeBits() const noexcept { return f_.attributeBits; }
    const std::optional<common::util::UnsignedInteger32>& validAttributeBits() const noexcept {
        return f_.validAttributeBits;
    }
    const std::optional<std::uint8_t>& textHint() const noexcept { return f_.textHint; }
    const std::optional<std::string>& mimeType() const noexcept { return f_.mimeType; }
    const std::optional<std::int32_t>& linkCount() const noexcept { return f_.linkCount; }
    const std::optional<std::string>& untranslatedName() const noexcept { return f_.untranslatedName; }
    const ExtendedAttributes& extendedAttributes() const noexcept { return f_.extendedAttributes; }

    bool hasSize() const noexcept { return f_.size.has_value(); }
    bool hasPermissions() const noexcept { return f_.permissions.has_value(); }
    bool hasUid() const noexcept { return f_.uid.has_value(); }
    bool hasGid() const noexcept { return f_.gid.has_value(); }
    bool hasUsername() const noexcept { return f_.username.has_value(); }
    bool hasGroup() const noexcept { return f_.group.has_value(); }
    bool hasLastAccessTime() const noexcept { return f_.accessTime.has_value(); }
    bool hasLastModifiedTime() const noexcept { return f_.modifiedTime.has_value(); }

    // The epoch when absent.
    FileTime lastAccessTime() const noexcept { return f_.accessTime.value_or(FileTime()); }
    FileTime lastModifiedTime() const noexcept { return f_.modifiedTime.value_or(FileTime()); }

    // The owner name, else the uid in decimal, else absent.
    std::optional<std::string> bestUsernameOr() const;
    // bestUsernameOr, or "nouser".
    std::string bestUsername() const;
    std::optional<std::string> bestGroupOr() const;
    // bestGroupOr, or "nogroup".
    std::string bestGroup() const;

    // The ATTRS record for `version` (below 4 counts as 3). Absent values whose flag is set
    // are written as zero or empty, so writing never fails.
    std::vector<std::uint8_t> toByteArray(int version) const;
    // ls style: the type letter and the nine permission letters ("drwxr-xr-x").
    std::string toPermissionsString() const;
    std::string typeToLogString() const;
    // "[type=regular size=1024 perms=-rw-r--r-- owner=alice group=staff mtime=2024-05-01T10:15:30Z]".
    std::string toLogString() const;

private:
    std::string charset_;
    Fields f_;
};

using SftpFileAttributesBuilder = SftpFileAttributes::SftpFileAttributesBuilder;

}  // namespace common::sftp
