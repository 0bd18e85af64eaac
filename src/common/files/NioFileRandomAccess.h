#pragma once
// An open local file behind an SFTP handle; owns its channel until close. One position is
// shared by every user (see OpenFile).
#include <memory>

#include "common/files/NioFile.h"
#include "common/files/OpenFile.h"
#include "common/files/PathCheckScope.h"
#include "platform/FileSystem.h"

namespace common::files {

class NioFileRandomAccess : public OpenFile {
public:
    NioFileRandomAccess(platform::FileChannel channel, std::vector<std::uint8_t> handle,
                        common::util::UnsignedInteger32 flags, std::shared_ptr<const NioFile> file, bool textMode)
        : channel_(std::move(channel)),
          handle_(std::move(handle)),
          flags_(flags),
          file_(std::move(file)),
          textMode_(textMode) {}

    std::int64_t read(std::span<std::uint8_t> buffer) override { return channel_.read(buffer); }
    // A write changes the status a path check may have answered with.
    void write(std::span<const std::uint8_t> bytes) override {
        PathCheckScope::noteChange();
        channel_.write(bytes);
    }
    std::int64_t getFilePointer() const override { return channel_.position(); }
    void seek(std::int64_t position) override { channel_.seek(position); }
    std::int64_t readAt(std::int64_t position, std::span<std::uint8_t> buffer) override {
        return channel_.readAt(position, buffer);
    }
    void writeAt(std::int64_t position, std::span<const std::uint8_t> bytes) override {
        PathCheckScope::noteChange();
        channel_.writeAt(position, bytes);
    }
    void close() override { channel_.close(); }
    // "ABSTRACT_FILE" holds the file (std::shared_ptr<const NioFile>), "ABSTRACT_FILE_RAF" the
    // channel (const platform::FileChannel*, valid while this object lives).
    void processEvent(common::events::Event& event) const override;

    const std::vector<std::uint8_t>& getHandle() const noexcept override { return handle_; }
    const common::util::UnsignedInteger32& getFlags() const noexcept override { return flags_; }
    const std::optional<common::util::UnsignedInteger32>& getDesiredAccess() const noexcept override {
        return desiredAccess_;
    }
    const AbstractFile& getFile() const noexcept override { return *file_; }
    bool isTextMode() const noexcept override { return textMode_; }

private:
    platform::FileChannel channel_;
    std::vector<std::uint8_t> handle_;
    common::util::UnsignedInteger32 flags_;
    std::optional<common::util::UnsignedInteger32> desiredAccess_;  // always absent: open refuses one
    std::shared_ptr<const NioFile> file_;
    bool textMode_;
};

}  // namespace common::files
