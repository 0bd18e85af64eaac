#pragma once
// What the support of a gated call needs to know of its tool: whether it deletes data, which of
// its arguments names the handle its execution context comes from, and how the command boundary
// reads the command it carries. A tool declares these beside its handler; the gate table, the
// command boundary and the registry read them from there, so none of them lists tools by name.
namespace mcp::support {

// The registry handle a tool works on; the argument that carries it is
// HandleRegistry::handleArgumentOf(kind).
enum class HandleKind {
    NONE,          // no handle an execution context can be derived from (sockets, fernwick_*, ...)
    SSH,           // "sshHandle"
    SHELL,         // "shellHandle"
    EXPECT_SHELL,  // "expectShellHandle"
    SFTP,          // "sftpHandle"
    SFTP_FILE,     // "sftpFileHandle"
    TUNNEL,        // "tunnelHandle"
};

// The command a tool sends to a remote shell, as the command boundary checks it; the argument
// that carries it is CommandBoundary::commandArgumentOf(command).
enum class ToolCommand {
    NONE,         // carries no command
    EXEC,         // "command", run as given: line feeds allowed (ssh_exec)
    SHELL_START,  // "command" a shell channel starts with; blank or missing opens a shell (shell_open)
    SHELL_INPUT,  // "data" typed into a shell: one line, never into an interactive shell (shell_write)
    EXPECT,       // "cmd" run by an expect shell: one line
    TRACKED_SU,   // "cmd" of the expect shell's own tracked identity switch: one line (expect_su)
};

struct ToolProperties {
    // True for a tool that deletes data on the remote host: the delete gate asks to confirm it,
    // so its schema declares the boolean "confirm".
    bool destructive = false;
    HandleKind handle = HandleKind::NONE;
    ToolCommand command = ToolCommand::NONE;

    bool operator==(const ToolProperties&) const = default;
};

}  // namespace mcp::support
