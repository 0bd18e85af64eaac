#pragma once
// A test script run with its standard input on a FIFO that the test holds open: the script reads
// commands from it and ends once the test's end closes, so a crashed test program takes it along.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/Errors.h"
#include "support/SshdPeer.h"

namespace test_support {

// Makes "stdin.fifo" in the directory and opens it in the stream. Opened for reading and writing,
// which does not wait for a reader as a write-only open would; the script sees end of file once
// this end closes.
inline std::filesystem::path openStdinPipe(const std::filesystem::path& dir, std::fstream& stream) {
    const auto fifo = dir / "stdin.fifo";
    if (runShell("mkfifo " + shellQuote(fifo.string())) != 0)
        throw platform::IOException("mkfifo failed for " + fifo.string());
    stream.open(fifo, std::ios::in | std::ios::out | std::ios::binary);
    if (!stream) throw platform::IOException("cannot open " + fifo.string());
    return fifo;
}

// The shell command that runs the script unbuffered with the arguments, its input from the pipe.
inline std::string pipedScriptCommand(const std::string& python, const std::filesystem::path& script,
                                      const std::vector<std::string>& args, const std::filesystem::path& stdinPipe) {
    std::string command = "exec " + python + " -u " + shellQuote(script.string());
    // Appended, not " " + a temporary: that trips g++ 12's -Wrestrict false positive at -O2.
    for (const auto& arg : args) {
        command += ' ';
        command += shellQuote(arg);
    }
    command += " <" + shellQuote(stdinPipe.string());
    return command;
}

}  // namespace test_support
