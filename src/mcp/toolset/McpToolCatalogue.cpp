#include "mcp/toolset/McpToolCatalogue.h"

namespace mcp::toolset {
namespace {

// Each schema lists its properties in the order agents read them, and "required" in that same
// order. The defaults are what agents are shown; the handlers apply their own to a missing value.
// Tools whose arguments are the same share one text.

constexpr std::string_view GET_VERSION_SCHEMA = R"({"type":"object","properties":{}})";

constexpr std::string_view FERNWICK_REGISTER_SCHEMA = R"({"type":"object","properties":{)"
                                                      R"("serverUrl":{"type":"string"},)"
                                                      R"("clientId":{"type":"string","default":"fernwick-cli"},)"
                                                      R"("scope":{"type":"string","default":"signing"},)"
                                                      R"("deviceName":{"type":"string"},)"
                                                      R"("pollIntervalSeconds":{"type":"integer","default":5},)"
                                                      R"("maxWaitSeconds":{"type":"integer","default":600},)"
                                                      R"("waitForAuthorization":{"type":"boolean","default":false},)"
                                                      R"("ignoreSslTrust":{"type":"boolean","default":false},)"
                                                      R"("setDefault":{"type":"boolean","default":true}},)"
                                                      R"("required":["serverUrl"]})";

constexpr std::string_view FERNWICK_STATUS_SCHEMA = R"({"type":"object","properties":{"serverUrl":{"type":"string"}}})";

constexpr std::string_view FERNWICK_REGISTER_POLL_SCHEMA = R"({"type":"object","properties":{)"
                                                           R"("serverUrl":{"type":"string"},)"
                                                           R"("deviceCode":{"type":"string"},)"
                                                           R"("clientId":{"type":"string","default":"fernwick-cli"},)"
                                                           R"("verificationUri":{"type":"string"},)"
                                                           R"("userCode":{"type":"string"},)"
                                                           R"("pollIntervalSeconds":{"type":"integer","default":5},)"
                                                           R"("maxWaitSeconds":{"type":"integer","default":600},)"
                                                           R"("ignoreSslTrust":{"type":"boolean","default":false},)"
                                                           R"("setDefault":{"type":"boolean","default":true}},)"
                                                           R"("required":["serverUrl","deviceCode"]})";

constexpr std::string_view FERNWICK_REVOKE_DEVICE_SCHEMA = R"({"type":"object","properties":{)"
                                                           R"("serverUrl":{"type":"string"},)"
                                                           R"("deviceId":{"type":"string"},)"
                                                           R"("ignoreSslTrust":{"type":"boolean","default":false}},)"
                                                           R"("required":["deviceId"]})";

constexpr std::string_view SSH_CONNECT_SCHEMA =
    R"({"type":"object","properties":{)"
    R"("host":{"type":"string"},)"
    R"("port":{"type":"integer","default":22},)"
    R"("username":{"type":"string"},)"
    R"("password":{"type":"string"},)"
    R"("privateKeyPath":{"type":"string"},)"
    R"("privateKeyPassphrase":{"type":"string"},)"
    R"("keyboardInteractivePassword":{"type":"boolean","default":false},)"
    R"("connectTimeoutMs":{"type":"integer","default":30000},)"
    R"("idleConnectionTimeoutSeconds":{"type":"integer","minimum":0,)"
    R"("description":"Override the established SSH connection idle timeout in seconds. Use 0 to disable it."},)"
    R"("fernwickEnabled":{"type":"boolean","default":true},)"
    R"("fallbackAuthentication":{"type":"boolean","default":true},)"
    R"("fernwickServer":{"type":"string"},)"
    R"("fernwickIgnoreSslTrust":{"type":"boolean","default":false},)"
    R"("fernwickCertificateType":{"type":"string","default":"ED25519"},)"
    R"("fernwickTimezone":{"type":"string"},)"
    R"("confirm":{"type":"boolean","default":false}},)"
    R"("required":["host","username"]})";

constexpr std::string_view SSH_HANDLE_SCHEMA =
    R"({"type":"object","properties":{"sshHandle":{"type":"string"}},"required":["sshHandle"]})";

constexpr std::string_view SSH_EXEC_SCHEMA = R"({"type":"object","properties":{)"
                                             R"("sshHandle":{"type":"string"},)"
                                             R"("command":{"type":"string"},)"
                                             R"("timeoutMs":{"type":"integer","default":30000},)"
                                             R"("charset":{"type":"string","default":"UTF-8"}},)"
                                             R"("required":["sshHandle","command"]})";

constexpr std::string_view SOCKET_OPEN_SCHEMA =
    R"({"type":"object","properties":{)"
    R"("host":{"type":"string"},)"
    R"("port":{"type":"integer"},)"
    R"("connectTimeoutMs":{"type":"integer","default":30000},)"
    R"("options":{"type":"object","properties":{)"
    R"("tcpNoDelay":{"type":"boolean"},"keepAlive":{"type":"boolean"},"reuseAddress":{"type":"boolean"},)"
    R"("oobInline":{"type":"boolean"},"sendBufferSize":{"type":"integer"},"receiveBufferSize":{"type":"integer"},)"
    R"("soTimeoutMs":{"type":"integer"},"lingerSeconds":{"type":"integer"},"trafficClass":{"type":"integer"}}}},)"
    R"("required":["host","port"]})";

constexpr std::string_view SOCKET_HANDLE_SCHEMA =
    R"({"type":"object","properties":{"socketHandle":{"type":"string"}},"required":["socketHandle"]})";

constexpr std::string_view SOCKET_SET_OPTIONS_SCHEMA =
    R"({"type":"object","properties":{)"
    R"("socketHandle":{"type":"string"},)"
    R"("options":{"type":"object","properties":{)"
    R"("tcpNoDelay":{"type":"boolean"},"keepAlive":{"type":"boolean"},"reuseAddress":{"type":"boolean"},)"
    R"("oobInline":{"type":"boolean"},"sendBufferSize":{"type":"integer"},"receiveBufferSize":{"type":"integer"},)"
    R"("soTimeoutMs":{"type":"integer"},"lingerSeconds":{"type":"integer"},"trafficClass":{"type":"integer"}}}},)"
    R"("required":["socketHandle"]})";

constexpr std::string_view SOCKET_WRITE_SCHEMA = R"({"type":"object","properties":{)"
                                                 R"("socketHandle":{"type":"string"},)"
                                                 R"("data":{"type":"string"},)"
                                                 R"("base64":{"type":"boolean","default":false},)"
                                                 R"("flush":{"type":"boolean","default":true}},)"
                                                 R"("required":["socketHandle","data"]})";

constexpr std::string_view SOCKET_READ_SCHEMA = R"({"type":"object","properties":{)"
                                                R"("socketHandle":{"type":"string"},)"
                                                R"("maxBytes":{"type":"integer","default":8192},)"
                                                R"("waitMs":{"type":"integer","default":250},)"
                                                R"("base64":{"type":"boolean","default":false}},)"
                                                R"("required":["socketHandle"]})";

constexpr std::string_view SOCKET_LISTEN_OPEN_SCHEMA =
    R"({"type":"object","properties":{)"
    R"("bindAddress":{"type":"string","default":"127.0.0.1"},)"
    R"("bindPort":{"type":"integer"},)"
    R"("backlog":{"type":"integer","default":50},)"
    R"("options":{"type":"object","properties":{)"
    R"("reuseAddress":{"type":"boolean"},"receiveBufferSize":{"type":"integer"},"soTimeoutMs":{"type":"integer"}}}},)"
    R"("required":["bindPort"]})";

constexpr std::string_view SOCKET_LISTEN_ACCEPT_SCHEMA =
    R"({"type":"object","properties":{)"
    R"("socketListenerHandle":{"type":"string"},)"
    R"("timeoutMs":{"type":"integer","default":30000},)"
    R"("options":{"type":"object","properties":{)"
    R"("tcpNoDelay":{"type":"boolean"},"keepAlive":{"type":"boolean"},"reuseAddress":{"type":"boolean"},)"
    R"("oobInline":{"type":"boolean"},"sendBufferSize":{"type":"integer"},"receiveBufferSize":{"type":"integer"},)"
    R"("soTimeoutMs":{"type":"integer"},"lingerSeconds":{"type":"integer"},"trafficClass":{"type":"integer"}}}},)"
    R"("required":["socketListenerHandle"]})";

constexpr std::string_view SOCKET_LISTEN_CLOSE_SCHEMA =
    R"({"type":"object","properties":{"socketListenerHandle":{"type":"string"}},)"
    R"("required":["socketListenerHandle"]})";

constexpr std::string_view SHELL_OPEN_SCHEMA = R"({"type":"object","properties":{)"
                                               R"("sshHandle":{"type":"string"},)"
                                               R"("pty":{"type":"boolean","default":true},)"
                                               R"("term":{"type":"string","default":"xterm"},)"
                                               R"("cols":{"type":"integer","default":120},)"
                                               R"("rows":{"type":"integer","default":40},)"
                                               R"("command":{"type":"string"},)"
                                               R"("timeoutMs":{"type":"integer","default":30000}},)"
                                               R"("required":["sshHandle"]})";

constexpr std::string_view SHELL_WRITE_SCHEMA = R"({"type":"object","properties":{)"
                                                R"("shellHandle":{"type":"string"},)"
                                                R"("data":{"type":"string"},)"
                                                R"("appendNewline":{"type":"boolean","default":true}},)"
                                                R"("required":["shellHandle","data"]})";

constexpr std::string_view SHELL_READ_SCHEMA = R"({"type":"object","properties":{)"
                                               R"("shellHandle":{"type":"string"},)"
                                               R"("maxBytes":{"type":"integer","default":8192},)"
                                               R"("base64":{"type":"boolean","default":false}},)"
                                               R"("required":["shellHandle"]})";

constexpr std::string_view SHELL_CLOSE_SCHEMA =
    R"({"type":"object","properties":{"shellHandle":{"type":"string"}},"required":["shellHandle"]})";

constexpr std::string_view EXPECT_OPEN_SCHEMA = R"({"type":"object","properties":{)"
                                                R"("shellHandle":{"type":"string"},)"
                                                R"("os":{"type":"string"},)"
                                                R"("startupTimeoutSeconds":{"type":"integer","default":30},)"
                                                R"("detectSettings":{"type":"boolean","default":true},)"
                                                R"("encoding":{"type":"string"},)"
                                                R"("passwordPrompt":{"type":"string"},)"
                                                R"("passwordErrorText":{"type":"string"}},)"
                                                R"("required":["shellHandle"]})";

constexpr std::string_view EXPECT_HANDLE_SCHEMA =
    R"({"type":"object","properties":{"expectShellHandle":{"type":"string"}},"required":["expectShellHandle"]})";

constexpr std::string_view EXPECT_SET_CHARACTER_ENCODING_SCHEMA =
    R"({"type":"object","properties":{)"
    R"("expectShellHandle":{"type":"string"},)"
    R"("characterEncoding":{"type":"string"}},)"
    R"("required":["expectShellHandle","characterEncoding"]})";

constexpr std::string_view EXPECT_SET_SHELL_INIT_TIMEOUT_SCHEMA =
    R"({"type":"object","properties":{"timeoutMs":{"type":"integer"}},"required":["timeoutMs"]})";

constexpr std::string_view EXPECT_SU_SCHEMA = R"({"type":"object","properties":{)"
                                              R"("expectShellHandle":{"type":"string"},)"
                                              R"("cmd":{"type":"string"},)"
                                              R"("password":{"type":"string"},)"
                                              R"("passwordPrompt":{"type":"string"}},)"
                                              R"("required":["expectShellHandle","cmd"]})";

constexpr std::string_view EXPECT_SUDO_SCHEMA = R"({"type":"object","properties":{)"
                                                R"("expectShellHandle":{"type":"string"},)"
                                                R"("cmd":{"type":"string"},)"
                                                R"("password":{"type":"string"},)"
                                                R"("promptExpression":{"type":"string"},)"
                                                R"("waitFor":{"type":"boolean","default":true}},)"
                                                R"("required":["expectShellHandle","cmd"]})";

constexpr std::string_view EXPECT_COMMAND_SCHEMA = R"({"type":"object","properties":{)"
                                                   R"("expectShellHandle":{"type":"string"},)"
                                                   R"("cmd":{"type":"string"}},)"
                                                   R"("required":["expectShellHandle","cmd"]})";

constexpr std::string_view EXPECT_EXECUTE_COMMAND_SCHEMA = R"({"type":"object","properties":{)"
                                                           R"("expectShellHandle":{"type":"string"},)"
                                                           R"("cmd":{"type":"string"},)"
                                                           R"("matchPromptMarker":{"type":"boolean","default":false},)"
                                                           R"("consume":{"type":"boolean","default":true},)"
                                                           R"("charset":{"type":"string"}},)"
                                                           R"("required":["expectShellHandle","cmd"]})";

constexpr std::string_view SFTP_OPEN_SCHEMA = R"({"type":"object","properties":{)"
                                              R"("sshHandle":{"type":"string"},)"
                                              R"("remotePath":{"type":"string","default":"/"}},)"
                                              R"("required":["sshHandle"]})";

constexpr std::string_view SFTP_HANDLE_SCHEMA =
    R"({"type":"object","properties":{"sftpHandle":{"type":"string"}},"required":["sftpHandle"]})";

constexpr std::string_view SFTP_PATH_SCHEMA = R"({"type":"object","properties":{)"
                                              R"("sftpHandle":{"type":"string"},)"
                                              R"("path":{"type":"string"}},)"
                                              R"("required":["sftpHandle","path"]})";

constexpr std::string_view SFTP_LS_SCHEMA = R"({"type":"object","properties":{)"
                                            R"("sftpHandle":{"type":"string"},)"
                                            R"("path":{"type":"string"},)"
                                            R"("filter":{"type":"string"},)"
                                            R"("regexFilter":{"type":"boolean","default":false},)"
                                            R"("maximumFiles":{"type":"integer","default":0}},)"
                                            R"("required":["sftpHandle"]})";

constexpr std::string_view SFTP_STAT_SCHEMA = R"({"type":"object","properties":{)"
                                              R"("sftpHandle":{"type":"string"},)"
                                              R"("path":{"type":"string"},)"
                                              R"("followLink":{"type":"boolean","default":true}},)"
                                              R"("required":["sftpHandle","path"]})";

constexpr std::string_view SFTP_MKDIR_SCHEMA = R"({"type":"object","properties":{)"
                                               R"("sftpHandle":{"type":"string"},)"
                                               R"("path":{"type":"string"},)"
                                               R"("parents":{"type":"boolean","default":false}},)"
                                               R"("required":["sftpHandle","path"]})";

constexpr std::string_view SFTP_RM_SCHEMA = R"({"type":"object","properties":{)"
                                            R"("sftpHandle":{"type":"string"},)"
                                            R"("path":{"type":"string"},)"
                                            R"("recursive":{"type":"boolean","default":false},)"
                                            R"("force":{"type":"boolean","default":false}},)"
                                            R"("required":["sftpHandle","path"]})";

constexpr std::string_view SFTP_RENAME_SCHEMA = R"({"type":"object","properties":{)"
                                                R"("sftpHandle":{"type":"string"},)"
                                                R"("oldPath":{"type":"string"},)"
                                                R"("newPath":{"type":"string"},)"
                                                R"("posix":{"type":"boolean","default":false}},)"
                                                R"("required":["sftpHandle","oldPath","newPath"]})";

constexpr std::string_view SFTP_SYMLINK_SCHEMA = R"({"type":"object","properties":{)"
                                                 R"("sftpHandle":{"type":"string"},)"
                                                 R"("target":{"type":"string"},)"
                                                 R"("linkPath":{"type":"string"}},)"
                                                 R"("required":["sftpHandle","target","linkPath"]})";

constexpr std::string_view SFTP_CHMOD_SCHEMA = R"({"type":"object","properties":{)"
                                               R"("sftpHandle":{"type":"string"},)"
                                               R"("path":{"type":"string"},)"
                                               R"("permissions":{"type":"string"}},)"
                                               R"("required":["sftpHandle","path","permissions"]})";

constexpr std::string_view SFTP_CHOWN_SCHEMA = R"({"type":"object","properties":{)"
                                               R"("sftpHandle":{"type":"string"},)"
                                               R"("path":{"type":"string"},)"
                                               R"("owner":{"type":"string"},)"
                                               R"("group":{"type":"string"}},)"
                                               R"("required":["sftpHandle","path"]})";

constexpr std::string_view SFTP_FILE_OPEN_SCHEMA = R"({"type":"object","properties":{)"
                                                   R"("sftpHandle":{"type":"string"},)"
                                                   R"("path":{"type":"string"},)"
                                                   R"("read":{"type":"boolean","default":true},)"
                                                   R"("write":{"type":"boolean","default":false},)"
                                                   R"("create":{"type":"boolean","default":false},)"
                                                   R"("truncate":{"type":"boolean","default":false},)"
                                                   R"("append":{"type":"boolean","default":false}},)"
                                                   R"("required":["sftpHandle","path"]})";

constexpr std::string_view SFTP_FILE_READ_SCHEMA = R"({"type":"object","properties":{)"
                                                   R"("sftpFileHandle":{"type":"string"},)"
                                                   R"("offset":{"type":"integer"},)"
                                                   R"("length":{"type":"integer"},)"
                                                   R"("base64":{"type":"boolean","default":false}},)"
                                                   R"("required":["sftpFileHandle","offset","length"]})";

// Written data is Base64 unless asked otherwise, unlike every read tool.
constexpr std::string_view SFTP_FILE_WRITE_SCHEMA = R"({"type":"object","properties":{)"
                                                    R"("sftpFileHandle":{"type":"string"},)"
                                                    R"("offset":{"type":"integer"},)"
                                                    R"("data":{"type":"string"},)"
                                                    R"("base64":{"type":"boolean","default":true}},)"
                                                    R"("required":["sftpFileHandle","offset","data"]})";

constexpr std::string_view SFTP_FILE_CLOSE_SCHEMA =
    R"({"type":"object","properties":{"sftpFileHandle":{"type":"string"}},"required":["sftpFileHandle"]})";

constexpr std::string_view TUNNEL_OPEN_SCHEMA =
    R"({"type":"object","properties":{)"
    R"("sshHandle":{"type":"string"},)"
    R"("protocol":{"type":"string","enum":["tcp","unix"],"default":"tcp"},)"
    R"("bindAddress":{"type":"string"},)"
    R"("bindPort":{"type":"integer"},)"
    R"("destinationAddress":{"type":"string"},)"
    R"("destinationPort":{"type":"integer"},)"
    R"("bindPath":{"type":"string"},)"
    R"("destinationPath":{"type":"string"}},)"
    R"("required":["sshHandle","bindAddress","bindPort","destinationAddress","destinationPort"]})";

constexpr std::string_view TUNNEL_CLOSE_SCHEMA =
    R"({"type":"object","properties":{"tunnelHandle":{"type":"string"}},"required":["tunnelHandle"]})";

constexpr std::string_view SCP_COPY_TO_SCHEMA = R"({"type":"object","properties":{)"
                                                R"("sshHandle":{"type":"string"},)"
                                                R"("localPath":{"type":"string"},)"
                                                R"("remotePath":{"type":"string"},)"
                                                R"("recursive":{"type":"boolean","default":false}},)"
                                                R"("required":["sshHandle","localPath","remotePath"]})";

constexpr std::string_view SCP_COPY_FROM_SCHEMA = R"({"type":"object","properties":{)"
                                                  R"("sshHandle":{"type":"string"},)"
                                                  R"("remotePath":{"type":"string"},)"
                                                  R"("localPath":{"type":"string"},)"
                                                  R"("recursive":{"type":"boolean","default":false}},)"
                                                  R"("required":["sshHandle","remotePath","localPath"]})";

}  // namespace

const std::vector<CatalogueEntry>& toolCatalogue() {
    static const std::vector<CatalogueEntry> entries{
        {"get_version", "Get the current and latest available Tolvane SSH MCP versions.", GET_VERSION_SCHEMA},
        {"fernwick_register", "Register this MCP runtime as an Fernwick device using OAuth device flow.",
         FERNWICK_REGISTER_SCHEMA},
        {"fernwick_status", "List local Fernwick registrations and token state.", FERNWICK_STATUS_SCHEMA},
        {"fernwick_register_poll", "Poll Fernwick OAuth device flow using a previously returned device code.",
         FERNWICK_REGISTER_POLL_SCHEMA},
        {"fernwick_revoke_device", "Revoke an Fernwick device by id.", FERNWICK_REVOKE_DEVICE_SCHEMA},
        {"ssh_connect", "Open an SSH connection and return a handle.", SSH_CONNECT_SCHEMA},
        {"ssh_status", "Get status for one SSH handle.", SSH_HANDLE_SCHEMA},
        {"ssh_exec",
         "Execute one command using an SSH exec request and wait for completion. Each call is stateless; shell "
         "state, environment changes, and working-directory changes are not retained. Include any required "
         "directory change in the command, for example: cd foo && ./run.",
         SSH_EXEC_SCHEMA},
        {"ssh_close", "Close an SSH handle.", SSH_HANDLE_SCHEMA},
        {"socket_open", "Open a local raw TCP socket and return a handle.", SOCKET_OPEN_SCHEMA},
        {"socket_status", "Get status and metadata for one socket handle.", SOCKET_HANDLE_SCHEMA},
        {"socket_set_options", "Update options on an open socket handle.", SOCKET_SET_OPTIONS_SCHEMA},
        {"socket_write", "Write bytes to an open socket handle.", SOCKET_WRITE_SCHEMA},
        {"socket_read", "Read bytes from an open socket handle.", SOCKET_READ_SCHEMA},
        {"socket_close", "Close a socket handle.", SOCKET_HANDLE_SCHEMA},
        {"socket_listen_open", "Open a local listening socket and return a listener handle.",
         SOCKET_LISTEN_OPEN_SCHEMA},
        {"socket_listen_accept", "Accept a connection from a listener handle and return a socket handle.",
         SOCKET_LISTEN_ACCEPT_SCHEMA},
        {"socket_listen_close", "Close a listener socket handle.", SOCKET_LISTEN_CLOSE_SCHEMA},
        {"shell_open",
         "Open an interactive shell or legacy exec channel on an SSH connection. Use ssh_exec for a single "
         "stateless command.",
         SHELL_OPEN_SCHEMA},
        {"shell_write", "Write data to an open shell handle.", SHELL_WRITE_SCHEMA},
        {"shell_read", "Read available stdout/stderr bytes from a shell handle.", SHELL_READ_SCHEMA},
        {"shell_close", "Close a shell handle.", SHELL_CLOSE_SCHEMA},
        {"expect_open", "Create an ExpectShell from an existing shell handle and return an expectShellHandle.",
         EXPECT_OPEN_SCHEMA},
        {"expect_close", "Close an expectShellHandle.", EXPECT_HANDLE_SCHEMA},
        {"expect_get_character_encoding", "Get the configured character encoding for an expect shell.",
         EXPECT_HANDLE_SCHEMA},
        {"expect_set_character_encoding", "Set the character encoding for an expect shell.",
         EXPECT_SET_CHARACTER_ENCODING_SCHEMA},
        {"expect_set_shell_init_timeout", "Set the global ExpectShell shell-init timeout (legacy static setting).",
         EXPECT_SET_SHELL_INIT_TIMEOUT_SCHEMA},
        {"expect_in_startup", "Check whether the expect shell is still in startup detection mode.",
         EXPECT_HANDLE_SCHEMA},
        {"expect_su", "Run su and return a child expectShellHandle when successful.", EXPECT_SU_SCHEMA},
        {"expect_sudo", "Run sudo and return process status, output, and exit code.", EXPECT_SUDO_SCHEMA},
        {"expect_is_closed", "Check whether an expect shell has been closed.", EXPECT_HANDLE_SCHEMA},
        {"expect_exit", "Exit the current shell and close the expect shell handle.", EXPECT_HANDLE_SCHEMA},
        {"expect_get_newline", "Get the newline sequence used by the remote shell OS profile.", EXPECT_HANDLE_SCHEMA},
        {"expect_execute_with_output", "Execute a command and return command output.", EXPECT_COMMAND_SCHEMA},
        {"expect_execute_with_exit_code", "Execute a command and return its exit code.", EXPECT_COMMAND_SCHEMA},
        {"expect_execute", "Execute a command without returning output.", EXPECT_COMMAND_SCHEMA},
        {"expect_execute_command", "Execute a command with advanced options and return process status.",
         EXPECT_EXECUTE_COMMAND_SCHEMA},
        {"expect_get_num_commands_executed", "Get the number of commands executed through this expect shell.",
         EXPECT_HANDLE_SCHEMA},
        {"expect_get_os_type", "Get the legacy OS type code detected by expect shell.", EXPECT_HANDLE_SCHEMA},
        {"expect_get_os_description", "Get the detected OS description for this expect shell.", EXPECT_HANDLE_SCHEMA},
        {"sftp_open", "Open an SFTP client from an SSH handle.", SFTP_OPEN_SCHEMA},
        {"sftp_close", "Close an SFTP handle.", SFTP_HANDLE_SCHEMA},
        {"sftp_pwd", "Get the current remote working directory of an SFTP client.", SFTP_HANDLE_SCHEMA},
        {"sftp_cd", "Change the current remote working directory of an SFTP client.", SFTP_PATH_SCHEMA},
        {"sftp_ls", "List files in a remote directory.", SFTP_LS_SCHEMA},
        {"sftp_stat", "Get attributes of a remote file or directory.", SFTP_STAT_SCHEMA},
        {"sftp_mkdir", "Create a remote directory.", SFTP_MKDIR_SCHEMA},
        {"sftp_rmdir", "Remove a remote directory.", SFTP_PATH_SCHEMA},
        {"sftp_rm", "Remove a remote file or directory tree.", SFTP_RM_SCHEMA},
        {"sftp_rename", "Rename a remote file or directory.", SFTP_RENAME_SCHEMA},
        {"sftp_symlink", "Create a symbolic link on the remote server.", SFTP_SYMLINK_SCHEMA},
        {"sftp_chmod", "Change permissions of a remote file or directory.", SFTP_CHMOD_SCHEMA},
        {"sftp_chown", "Change owner/group of a remote file or directory.", SFTP_CHOWN_SCHEMA},
        {"sftp_file_open", "Open a remote file for random access and return an SFTP file handle.",
         SFTP_FILE_OPEN_SCHEMA},
        {"sftp_file_read", "Read bytes from an open SFTP file handle at a given offset.", SFTP_FILE_READ_SCHEMA},
        {"sftp_file_write", "Write bytes to an open SFTP file handle at a given offset.", SFTP_FILE_WRITE_SCHEMA},
        {"sftp_file_close", "Close an SFTP file handle.", SFTP_FILE_CLOSE_SCHEMA},
        {"tunnel_open_local", "Open a local tunnel and return a handle.", TUNNEL_OPEN_SCHEMA},
        {"tunnel_open_remote", "Open a remote tunnel and return a handle.", TUNNEL_OPEN_SCHEMA},
        {"tunnel_close", "Close a tunnel handle.", TUNNEL_CLOSE_SCHEMA},
        {"scp_copy_to", "Upload files to a remote host using legacy SCP via an SSH handle.", SCP_COPY_TO_SCHEMA},
        {"scp_copy_from", "Download files from a remote host using legacy SCP via an SSH handle.",
         SCP_COPY_FROM_SCHEMA},
    };
    return entries;
}

}  // namespace mcp::toolset
