/*
 * Pins down how an SFTP status code is turned into a symbolic name, a readable text and an
 * exception message. A table of codes goes through the two static lookups, along with some codes
 * that have no row, to show the numbered fallback. The remaining tests build exceptions from a
 * code, with or without a message, and read back what(), getStatus() and getCause(). The last one
 * throws through two nested handlers to show which type catches it. The tests share no state, so
 * they can run in any order.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "common/sftp/SftpStatusException.h"
#include "common/ssh/SshException.h"

namespace common::sftp {
namespace {

// One row of the table: the code, the name expected from getStatusMessage and the text expected
// from getStatusText. Codes 9 and 100 share both name and text, so a code can't be recovered from
// either.
struct StatusCase {
    std::int32_t code;
    const char* name;
    const char* text;
};

class StatusTableTest : public ::testing::TestWithParam<StatusCase> {};

// The suite is instantiated without a name generator, so gtest numbers the rows from 0: the number
// equals the code for the first 32 rows, then code 100 runs as row 32. A row added in the middle
// renumbers those after it.
TEST_P(StatusTableTest, NameAndText) {
    EXPECT_EQ(SftpStatusException::getStatusMessage(GetParam().code), GetParam().name);
    EXPECT_EQ(SftpStatusException::getStatusText(GetParam().code), GetParam().text);
}

// The whole table, so a slipped row or a retyped text shows up by its code.
INSTANTIATE_TEST_SUITE_P(
    Codes, StatusTableTest,
    ::testing::Values(StatusCase{0, "SSH_FX_OK", "OK"}, StatusCase{1, "SSH_FX_EOF", "EOF"},
                      StatusCase{2, "SSH_FX_NO_SUCH_FILE", "No such file"},
                      StatusCase{3, "SSH_FX_PERMISSION_DENIED", "Permission denied"},
                      StatusCase{4, "SSH_FX_FAILURE", "Server responded with an unknown failure"},
                      StatusCase{5, "SSH_FX_BAD_MESSAGE", "Server responded to a bad message"},
                      StatusCase{6, "SSH_FX_NO_CONNECTION", "No connection available"},
                      StatusCase{7, "SSH_FX_CONNECTION_LOST", "Connection lost"},
                      StatusCase{8, "SSH_FX_OP_UNSUPPORTED", "The operation is unsupported"},
                      StatusCase{9, "SSH_FX_INVALID_HANDLE", "Invalid file handle"},
                      StatusCase{10, "SSH_FX_NO_SUCH_PATH", "No such path"},
                      StatusCase{11, "SSH_FX_FILE_ALREADY_EXISTS", "File already exists"},
                      StatusCase{12, "SSH_FX_WRITE_PROTECT", "Write protect error"},
                      StatusCase{13, "SSH_FX_NO_MEDIA", "No media at location"},
                      StatusCase{14, "SSH_FX_NO_SPACE_ON_FILESYSTEM", "No space on filesystem"},
                      StatusCase{15, "SSH_FX_QUOTA_EXCEEDED", "Quota exceeded"},
                      StatusCase{16, "SSH_FX_UNKNOWN_PRINCIPAL", "Unknown principal"},
                      StatusCase{17, "SSH_FX_LOCK_CONFLICT", "Lock conflict"},
                      StatusCase{18, "SSH_FX_DIR_NOT_EMPTY", "Dir not empty"},
                      StatusCase{19, "SSH_FX_NOT_A_DIRECTORY", "Not a directory"},
                      StatusCase{20, "SSH_FX_INVALID_FILENAME", "Invalid filename"},
                      StatusCase{21, "SSH_FX_LINK_LOOP", "Link loop"},
                      StatusCase{22, "SSH_FX_CANNOT_DELETE", "Cannot delete"},
                      StatusCase{23, "SSH_FX_INVALID_PARAMETER", "Invalid parameter"},
                      StatusCase{24, "SSH_FX_FILE_IS_A_DIRECTORY", "File is a directory"},
                      StatusCase{25, "SSH_FX_BYTE_RANGE_LOCK_CONFLICT", "Byte range lock conflict"},
                      StatusCase{26, "SSH_FX_BYTE_RANGE_LOCK_REFUSED", "Byte range lock refused"},
                      StatusCase{27, "SSH_FX_DELETE_PENDING", "Delete pending"},
                      StatusCase{28, "SSH_FX_FILE_CORRUPT", "File corrupt"},
                      StatusCase{29, "SSH_FX_OWNER_INVALID", "Owner invalid"},
                      StatusCase{30, "SSH_FX_GROUP_INVALID", "Group invalid"},
                      StatusCase{31, "SSH_FX_NO_MATCHING_BYTE_RANGE_LOCK", "No matching byte range lock"},
                      StatusCase{100, "SSH_FX_INVALID_HANDLE", "Invalid file handle"},
                      StatusCase{101, "INVALID_RESUME_STATE", "Invalid resume state"},
                      StatusCase{9999, "ATTRIBUTE_BITS_NOT_AVAILABLE",
                                 "Attribute bits field is not available. Did you check hasAttributeBits()?"},
                      StatusCase{INT32_MAX, "BAD_API_USAGE", "Bad API usage"},
                      // Outside the table: the code itself, sign included.
                      StatusCase{32, "SSH_FX_UNKNOWN/32", "Unknown status type 32"},
                      StatusCase{99, "SSH_FX_UNKNOWN/99", "Unknown status type 99"},
                      StatusCase{-1, "SSH_FX_UNKNOWN/-1", "Unknown status type -1"},
                      StatusCase{INT32_MIN, "SSH_FX_UNKNOWN/-2147483648", "Unknown status type -2147483648"}));

TEST(SftpStatusExceptionTest, MessageAddsTheGivenTextUnlessItRepeatsTheStatusText) {
    struct Case {
        std::int32_t status;
        const char* message;
        const char* expected;
    };
    // The message is compared with the status text without regard to case and, on a match, the
    // table's spelling wins: "PERMISSION DENIED" with status 3 gives "Permission denied". Nothing
    // is trimmed, so "No such file " with its trailing space counts as different and is appended.
    // An empty message is appended as well, which leaves the result ending in ": ".
    const Case cases[] = {
        {3, "Permission denied", "Permission denied"},
        {3, "PERMISSION DENIED", "Permission denied"},
        {2, "nO sUcH fIlE", "No such file"},
        {2, "/tmp/x", "No such file: /tmp/x"},
        {2, "No such file ", "No such file: No such file "},
        {4, "", "Server responded with an unknown failure: "},
        {100, "The handle is not an open file handle!", "Invalid file handle: The handle is not an open file handle!"},
        {32, "odd", "Unknown status type 32: odd"},
    };
    for (const auto& c : cases) {
        // A failed check doesn't stop the loop, so the trace tells which status and message it
        // belongs to.
        SCOPED_TRACE(std::to_string(c.status) + " / " + c.message);
        SftpStatusException e(c.status, c.message);
        EXPECT_STREQ(e.what(), c.expected);
        EXPECT_EQ(e.getStatus(), c.status);
        EXPECT_FALSE(e.getCause());
    }

    // Without a message the status text stands alone, with no colon after it.
    SftpStatusException denied(3);
    EXPECT_STREQ(denied.what(), "Permission denied");
    EXPECT_EQ(denied.getStatus(), 3);
    // The temporary lives until the comparison is over, so the pointer from what() is still valid
    // here.
    EXPECT_STREQ(SftpStatusException(-7).what(), "Unknown status type -7");
}

// A handler written for SSH failures must not swallow an SFTP status.
TEST(SftpStatusExceptionTest, IsNotAnSshFailure) {
    // Stays false unless the outer handler runs and finds the status, so leaving the try blocks
    // some other way can't pass for success.
    bool caughtAsStatus = false;
    try {
        try {
            throw SftpStatusException(SftpStatusException::SSH_FX_NO_SUCH_FILE, "a");
        } catch (const common::ssh::SshException&) {
            FAIL() << "caught as an SSH failure";
        }
    } catch (const SftpStatusException& e) {
        // The literal 2 also fixes the value of SSH_FX_NO_SUCH_FILE, which the throw names.
        caughtAsStatus = e.getStatus() == 2;
    }
    EXPECT_TRUE(caughtAsStatus);
}

}  // namespace
}  // namespace common::sftp
