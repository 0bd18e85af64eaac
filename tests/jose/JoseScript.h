/*
 * Gives a test the script's exit code and both output streams as one result. The input lines and
 * the outputs pass through files in a temporary directory, and the command runs through the shell,
 * so paths and arguments are quoted first.
 */
#pragma once
// Runs tests/scripts/verify_dpop.py (jwcrypto, an independent JOSE implementation) under Debian's
// python3 with the given lines on standard input. A missing interpreter fails the test; it is
// never skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/TempDir.h"

namespace jose_test {

struct ScriptResult {
    // Stays -1 when the script was not started or did not exit normally, so a check for 0 fails in
    // those cases too.
    int exitCode = -1;
    std::string out;
    std::string err;
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) result.push_back(line);
        return result;
    }
};

// Nothing is special to the shell inside single quotes except the quote itself, which is closed,
// escaped and reopened: it's becomes 'it'\''s'.
inline std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// A file that cannot be opened reads as empty text.
inline std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline ScriptResult runVerifyDpop(const std::vector<std::string>& args, const std::vector<std::string>& input = {}) {
    constexpr const char* python = "/usr/bin/python3";
    ScriptResult result;
    if (!std::filesystem::exists(python)) {
        ADD_FAILURE() << python << " is missing: the JOSE interop check needs it with python3-jwcrypto";
        return result;
    }
    test_support::TempDir dir("tolvane-jose");
    {
        // The enclosing block closes the stream before the command starts; otherwise the script
        // could read input that is still in the buffer.
        std::ofstream in(dir / "in.txt");
        for (const auto& line : input)
            in << line << '\n';
    }
    std::string command = std::string(python) + " " +
                          shellQuote((std::filesystem::path(TOLVANE_TEST_SCRIPTS) / "verify_dpop.py").string());
    // Appended, not " " + a temporary: that trips g++ 12's -Wrestrict false positive at -O2.
    for (const auto& arg : args) {
        command += ' ';
        command += shellQuote(arg);
    }
    command += " < " + shellQuote((dir / "in.txt").string()) + " > " + shellQuote((dir / "out.txt").string()) + " 2> " +
               shellQuote((dir / "err.txt").string());
    const int status = std::system(command.c_str());
    // system() returns a wait status, not the exit code, so the code has to be extracted from it.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = readAll(dir / "out.txt");
    result.err = readAll(dir / "err.txt");
    return result;
}

}  // namespace jose_test
