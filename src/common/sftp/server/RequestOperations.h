#pragma once
// One class per SFTP request kind. Each is made by the subsystem's dispatch with the whole
// request (first byte the type), run once through FileSystemOperation::doTask, and answers
// exactly once through the base's reply helpers. The comment on each says what it answers.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/sftp/server/FileSystemOperation.h"
#include "common/ssh/ChannelEventListener.h"

namespace common::sftp::server {

// Creates the session's file system, stores it in the subsystem and fires 0xFF000050; on failure logs "An SFTP
// initialization error occurred" and closes the channel. Made without a message; sends no reply (the VERSION reply is
// the subsystem's).
class InitOperation : public FileSystemOperation {
public:
    explicit InitOperation(std::shared_ptr<SftpSubsystem> subsystem);
    SftpSubsystemOperation getOp() const override { return SftpSubsystemOperation::INIT; }

protected:
    void doOperation() override;
};

// SSH_FXP_OPEN (3): HANDLE or STATUS; the transfer limit, the open events and the handle record.
class OpenFileOperation : public FileSystemOperation {
public:
    OpenFileOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message);
    SftpSubsystemOperation getOp() const override { return SftpSubsystemOperation::OPEN_FILE; }

protected:
    void doOperation() override;
};

// SSH_FXP_CLOSE (4): closes a file or directory handle, fires its close event, STATUS 0 "The operation completed" or
// the failure's status, then frees the handle.
class CloseFileOperation : public FileSystemOperation {
public:
    CloseFileOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message);
    SftpSubsystemOperation getOp() const override { return SftpSubsystemOperation::CLOSE_HANDLE; }

protected:
    void doOperation() override;
};

// SSH_FXP_READ (5): DATA (length clamped so the reply fits the packet limit), STATUS 1 "File is EOF" or the failure's
// status.
class ReadFileOperation : public FileSystemOperation {
public:
    ReadFileOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message);
    SftpSubsystemOperation getOp() const override { return SftpSubsystemOperation::READ_FILE; }

protected:
    void doOperation() override;
};

// SSH_FXP_WRITE (6): STATUS 0 "The write completed successfully"; upload quota charged only after the write.
class WriteFileOperation : public FileSystemOperation {
public:
    WriteFileOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message);
    SftpSubsystemOperation getOp() const override { return SftpSubsystemOperation::WRITE_FILE; }

protected:
    void doOperation() override;
};

// SSH_FXP_FSTAT (8): ATTRS of an open file or directory handle, or STATUS.
class FStatOperation : public FileSystemOperation {
public:
    FStatOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message);
    SftpSubsystemOperation getOp() const override { return SftpSubsystemOperation::GET_ATTRIBUTES; }

protected:
    void doOperation() override;
};

// SSH_FXP_SETSTAT (9): STATUS 0 "The attributes were set" or the failure's status.
class SetStatOperation : public FileSystemOperation {
public:
    SetStatOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message);
    SftpSubsystemOperation getOp() const override { return SftpSubsystemOperation::SET_ATTRIBUTES; }

protected:
    void doOperation() override;
};

// SSH_FXP_FSETSTAT (10): as SETSTAT, through an open file or directory handle.
class SetFStatOperation : public FileSystemOperation {
public:
    SetFStatOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message);
    SftpSubsystemOperation getOp() const override { return SftpSubsystemOperation::SET_ATTRIBUTES; }

protected:
    void doOperation() override;
};

// SSH_FXP_OPENDIR (11): HANDLE or STATUS (15 "Maximum concurrent directory handles exceeded" at 50 open); a vetoed or
// unsent open leaves nothing registered.
class OpenDirectoryOperation : public FileSystemOperation {
public:
    OpenDirectoryOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message);
    SftpSubsystemOperation getOp() const override { return SftpSubsystemOperation::OPEN_DIRECTORY; }

protected:
    void doOperation() override;
};

// SSH_FXP_READDIR (12): NAME filled up to the packet limit, STATUS 1 at the end, or STATUS.
class ReadDirectoryOperation : public FileSystemOperation {
public:
    ReadDirectoryOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message);
    SftpSubsystemOperation getOp() const override { return SftpSubsystemOperation::READ_DIRECTORY; }

protected:
    void doOperation() override;
};

// SSH_FXP_REMOVE (13): STATUS 0 "The file was removed" or the failure's status.
class RemoveFileOperation : public FileSystemOperation {
public:
    RemoveFileOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message);
    SftpSubsystemOperation getOp() const override { return SftpSubsystemOperation::REMOVE_FILE; }

protected:
    void doOperation() override;
};

// SSH_FXP_MKDIR (14): STATUS 0 or the failure's status.
class MakeDirectoryOperation : public FileSystemOperation {
public:
    MakeDirectoryOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message);
    SftpSubsystemOperation getOp() const override { return SftpSubsystemOperation::MAKE_DIRECTORY; }

protected:
    void doOperation() override;
};

// SSH_FXP_RMDIR (15): STATUS 0 "The directory was removed" or the failure's status.
class RemoveDirectoryOperation : public FileSystemOperation {
public:
    RemoveDirectoryOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message);
    SftpSubsystemOperation getOp() const override { return SftpSubsystemOperation::REMOVE_DIRECTORY; }

protected:
    void doOperation() override;
};

// SSH_FXP_REALPATH (16): NAME with one absolute entry, or STATUS (SSH_FX_FAILURE for any failure).
class RealPathOperation : public FileSystemOperation {
public:
    RealPathOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message);
    SftpSubsystemOperation getOp() const override { return SftpSubsystemOperation::RESOLVE_PATH; }

protected:
    void doOperation() override;
};

// SSH_FXP_STAT (17): ATTRS with links followed, or STATUS.
class StatOperation : public FileSystemOperation {
public:
    StatOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message);
    SftpSubsystemOperation getOp() const override { return SftpSubsystemOperation::GET_ATTRIBUTES; }

protected:
    void doOperation() override;
    // STAT and LSTAT differ only in following links.
    void answer(bool followLinks);
};

// SSH_FXP_LSTAT (7): ATTRS of the path itself, or STATUS.
class LStatOperation : public StatOperation {
public:
    LStatOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message);

protected:
    void doOperation() override;
};

// SSH_FXP_RENAME (18): STATUS 0 "The file was renamed" or the failure's status; never replaces.
class RenameFileOperation : public FileSystemOperation {
public:
    RenameFileOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message);
    SftpSubsystemOperation getOp() const override { return SftpSubsystemOperation::RENAME_FILE; }

protected:
    void doOperation() override;
};

// SSH_FXP_READLINK (19): NAME with the stored target text, or STATUS.
class ReadlinkOperation : public FileSystemOperation {
public:
    ReadlinkOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message);
    SftpSubsystemOperation getOp() const override { return SftpSubsystemOperation::FOLLOW_SYMLINK; }

protected:
    void doOperation() override;
};

// SSH_FXP_SYMLINK (20): first string the target, second the link; STATUS 0 "The symbolic link was created" or the
// failure's status.
class SymlinkOperation : public FileSystemOperation {
public:
    SymlinkOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message);
    SftpSubsystemOperation getOp() const override { return SftpSubsystemOperation::CREATE_SYMLINK; }

protected:
    void doOperation() override;
};

// SSH_FXP_LINK (21, version 6): new link path, existing path, and whether the link is symbolic;
// a symbolic link stores the existing path as its text, a hard link names the same file. Below
// version 6 the type is unsupported.
class LinkOperation : public FileSystemOperation {
public:
    LinkOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message);
    SftpSubsystemOperation getOp() const override { return SftpSubsystemOperation::CREATE_SYMLINK; }

protected:
    void doOperation() override;
};

// SSH_FXP_EXTENDED (200): runs the policy's extension for the name, or STATUS 8 "Extensions not currently supported"; a
// request cut short or an extension's I/O failure answers SSH_FX_FAILURE unless the extension already answered.
class ExtendedOperation : public FileSystemOperation {
public:
    ExtendedOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message);
    SftpSubsystemOperation getOp() const override { return SftpSubsystemOperation::EXTENDED; }

protected:
    void doOperation() override;
};

// A non-standard message type an extension factory claims; nothing creates it yet. Answers STATUS 8.
class ExtendedMessageOperation : public FileSystemOperation {
public:
    ExtendedMessageOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message);
    SftpSubsystemOperation getOp() const override { return SftpSubsystemOperation::EXTENDED; }

protected:
    void doOperation() override;
};

// Any other message type: STATUS 8 "Unexpected message id " followed by the type; cut before its id, SSH_FX_FAILURE
// with id 0xFFFFFFFF.
class UnsupportedOperation : public FileSystemOperation {
public:
    UnsupportedOperation(std::shared_ptr<SftpSubsystem> subsystem, std::vector<std::uint8_t> message);
    SftpSubsystemOperation getOp() const override { return SftpSubsystemOperation::UNSUPPORTED; }

protected:
    void doOperation() override;
};

// Added by the subsystem to its session channel: when the channel starts closing and this end
// has not sent its close yet, sends "exit-status" 0 (want-reply false) once. A failed send is
// logged, never raised.
class ExitStatusOnClose : public common::ssh::ChannelEventListener {
public:
    void onChannelClosing(common::ssh::Channel& channel) override;

private:
    std::atomic<bool> sent_{false};
};

// The long-name adapters: the owner and group columns for a uid and a gid (decimal digits).
std::string ownerIdText(std::int32_t uid);
std::string groupIdText(std::int32_t gid);

}  // namespace common::sftp::server
