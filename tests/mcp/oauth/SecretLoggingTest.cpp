/*
 * Runs one authorisation flow while the default logger writes to a file, then searches the file
 * for the secrets the flow used. The code and the token are taken from the replies, since they
 * exist only once the server has issued them. Two expected messages are looked for first, so that
 * an empty log cannot pass.
 */
#include <gtest/gtest.h>

#include "common/logger/DefaultLoggerContext.h"
#include "common/logger/Log.h"
#include "mcp/oauth/OAuthFixture.h"

namespace mcp::oauth::test {
namespace {

using common::logger::Level;
using common::logger::Log;

// Every log line of a whole flow, replay and refusals included, at the most verbose level.
TEST(SecretLoggingTest, NoPasswordCodeVerifierOrTokenReachesTheLog) {
    std::filesystem::path dir = platform::createPrivateTemporaryDirectory("oauth-log-");
    std::filesystem::path logFile = dir / "oauth.log";
    auto& context = Log::getDefaultContext();
    context.reset();
    context.enableFile(Level::TRACE, logFile, 1, 10'000'000);
    std::string code, token;
    {
        // The inner scope destroys the server before the log is read, so lines written while it
        // stops are searched too.
        OAuthServer server;
        std::string clientId;
        std::string id;
        clientId = server.registerClient();
        id = server.beginTransaction(clientId);
        // The wrong password contains the right one, so a log line quoting this attempt would be
        // found as well. The transaction has to survive the refusal, as the next line approves the
        // same id.
        server.decide(id, "allow", std::string("wrong-") + PASSWORD);
        Reply approved = server.decide(id, "allow");
        code = locationParameter(approved.header("Location"), "code");
        token = server.exchange(code, clientId).json()["access_token"];
        server.exchange(code, clientId);  // the replay is logged
        server.handler().acceptsAccessToken(token);
    }
    context.reset();
    context.loadFile();
    std::vector<std::uint8_t> bytes = platform::readFile(logFile);
    std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find("Registered OAuth client"), std::string::npos) << "the log was not captured";
    EXPECT_NE(text.find("presented again"), std::string::npos);
    for (const std::string& secret : {std::string(PASSWORD), std::string(VERIFIER), code, token}) {
        // An empty string is found at position 0 of any text, so the search below would mean
        // nothing for it.
        ASSERT_FALSE(secret.empty());
        EXPECT_EQ(text.find(secret), std::string::npos) << "a secret is in the log";
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mcp::oauth::test
