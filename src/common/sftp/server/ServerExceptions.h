#pragma once
// The failure kinds the SFTP server raises on top of the platform's I/O kinds. Each maps to one
// status code (see FailureStatus.h): an invalid handle to SSH_FX_FAILURE, a directory where a
// file was asked for to SSH_FX_FILE_IS_A_DIRECTORY, an unsupported operation to
// SSH_FX_OP_UNSUPPORTED.
#include <exception>
#include <string>

#include "platform/Errors.h"

namespace common::sftp::server {

// A handle that names no open file or directory of this file system.
class InvalidHandleException : public platform::IOException {
public:
    explicit InvalidHandleException(const std::string& message = {}, std::exception_ptr cause = nullptr)
        : platform::IOException(message, std::move(cause)) {}
};

// A file operation aimed at a directory.
class FileIsDirectoryException : public platform::IOException {
public:
    explicit FileIsDirectoryException(const std::string& message = {}, std::exception_ptr cause = nullptr)
        : platform::IOException(message, std::move(cause)) {}
};

// The path to be created already exists; the message may be empty.
class FileExistsException : public platform::IOException {
public:
    explicit FileExistsException(const std::string& message = {}, std::exception_ptr cause = nullptr)
        : platform::IOException(message, std::move(cause)) {}
};

// The file system cannot do what was asked (symbolic links on a file system without them, an
// open mode it lacks).
class UnsupportedFileOperationException : public platform::UnsupportedOperationException {
public:
    explicit UnsupportedFileOperationException(const std::string& message = {}, std::exception_ptr cause = nullptr)
        : platform::UnsupportedOperationException(message, std::move(cause)) {}
};

}  // namespace common::sftp::server
