#pragma once
// Where the tests find their data, scripts, helper programs and artifacts. Every test program
// is compiled with this header included first and with macros naming these functions
// (TOLVANE_TEST_DATA, TOLVANE_SSH_PROBE, ...); the paths themselves are in one source file the
// build writes, so a test's object does not depend on where the tree or the build lives and is
// shared between clones through the compiler cache. A program that was not configured answers
// an empty path.
namespace test_support::paths {

const char* testData();
const char* testScripts();
const char* testArtifacts();
const char* sshProbe();
const char* sshServe();
const char* sftpStdioServer();
const char* mcpTestServer();
const char* tolvaneMcp();
const char* tolvaneMcpCov();

}  // namespace test_support::paths
