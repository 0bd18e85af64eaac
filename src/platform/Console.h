#pragma once
// The process's standard streams. Standard output is reserved for the MCP stream in stdio
// mode, so diagnostics go to standard error.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace platform {

// The line ending of this platform's text files and streams; log entries end with it, so a
// script reading the log finds no stray carriage return. Another platform layer gives its own.
inline constexpr std::string_view LINE_SEPARATOR = "\n";

// Writes the text to standard error in one call and flushes it. Thread-safe.
void writeStderr(std::string_view text);
// Writes the text to standard output in one call and flushes it. Thread-safe.
void writeStdout(std::string_view text);
// Writes the whole text to standard output in one call; false when the stream is closed (its
// reader has gone), so a caller that owns the stream can end instead of writing into nothing.
// Thread-safe, and never raises SIGPIPE once ignoreBrokenPipe has run.
bool tryWriteStdout(std::string_view text);
// Reads what standard input has, waiting at most `timeoutMillis`: the number of bytes read, 0 at
// end of input, no value when nothing came in time. Throws IOException when the read fails.
std::optional<std::size_t> readStdin(std::span<char> buffer, std::int64_t timeoutMillis);
// True when standard input is a terminal (a person typing), false for a pipe, a file or a closed
// stream.
bool stdinIsTerminal() noexcept;
// Makes a write to a closed pipe or socket fail with an error instead of killing the process.
void ignoreBrokenPipe();

}  // namespace platform
