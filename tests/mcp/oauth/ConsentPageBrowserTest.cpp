/*
 * Renders the consent page in headless Chromium and checks the resulting DOM text and a
 * screenshot. Each test gets its own server and private work directory, registers a client whose
 * name contains markup, and runs the browser as a shell command on that client's authorize URL.
 * Results come back through files, which the tests read once the command has ended.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "mcp/oauth/OAuthFixture.h"

namespace mcp::oauth::test {
namespace {

// Opened as binary so the bytes of a PNG arrive unchanged. A file that cannot be opened gives an
// empty string, not an error.
std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Headless Chromium renders the consent page as a browser shows it: the DOM it builds and a
// screenshot kept in the build tree.
class ConsentPageBrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A missing browser fails the test instead of skipping it, and the fatal failure keeps the
        // test body from running.
        ASSERT_EQ(std::system("command -v chromium > /dev/null 2>&1"), 0) << "Debian's chromium is required";
        work_ = platform::createPrivateTemporaryDirectory("oauth-chromium-");
    }
    void TearDown() override { std::filesystem::remove_all(work_); }

    // Runs chromium with `options` on `url`; its standard output goes to `output`.
    void chromium(const std::string& options, const std::string& url, const std::filesystem::path& output) {
        // Single quotes keep the ampersands of the URL away from the shell, so neither the URL nor
        // a path may contain one. The profile lies in the work directory and vanishes with it, and
        // timeout turns a hanging browser into a non-zero status.
        std::string command =
            "timeout 90 chromium --headless --no-sandbox --disable-gpu --no-first-run "
            "--user-data-dir='" +
            (work_ / "profile").string() + "' " + options + " '" + url + "' > '" + output.string() + "' 2> '" +
            (work_ / "chromium.log").string() + "'";
        // A fatal failure leaves only this helper; the calling test goes on and checks whatever
        // output there is.
        ASSERT_EQ(std::system(command.c_str()), 0) << command << "\n" << readText(work_ / "chromium.log");
    }

    std::string consentUrl() {
        std::string client = server_.registerClient("https://callback.acme.example/cb", "Acme <Deploy> Bot");
        FormParameters parameters = OAuthServer::authorizeParameters(client, "https://callback.acme.example/cb");
        // Drops the scope that authorizeParameters supplies, so that the one added below is the
        // only one in the query.
        std::erase_if(parameters, [](const auto& p) { return p.first == "scope"; });
        parameters.emplace_back("scope", "mcp tools:read");
        return server_.origin() + "/oauth/authorize" + OAuthServer::query(parameters);
    }

    OAuthServer server_;
    std::filesystem::path work_;
};

TEST_F(ConsentPageBrowserTest, TheRenderedPageNamesClientRedirectHostAndScopes) {
    chromium("--dump-dom", consentUrl(), work_ / "dom.html");
    std::string dom = readText(work_ / "dom.html");
    EXPECT_NE(dom.find("<title>Authorize MCP client</title>"), std::string::npos) << dom;
    // The dump is serialized HTML, where angle brackets in text appear as entities.
    EXPECT_NE(dom.find("<strong id=\"client-name\">Acme &lt;Deploy&gt; Bot</strong>"), std::string::npos) << dom;
    // The markup in the name stayed text: no element was made of it.
    EXPECT_EQ(dom.find("<deploy>"), std::string::npos);
    EXPECT_NE(dom.find("<strong id=\"redirect-host\">callback.acme.example</strong>"), std::string::npos) << dom;
    // Scopes are separated by spaces in the request and by commas on the page.
    EXPECT_NE(dom.find("<span id=\"scopes\">mcp, tools:read</span>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("name=\"password\""), std::string::npos);
    EXPECT_NE(dom.find("value=\"allow\""), std::string::npos);
}

TEST_F(ConsentPageBrowserTest, ScreenshotIsKeptAsAnArtifact) {
    std::filesystem::path artifacts = TOLVANE_TEST_ARTIFACTS;
    std::filesystem::create_directories(artifacts);
    std::filesystem::path png = artifacts / "oauth-consent-page.png";
    // A picture left by an earlier run would otherwise pass the checks even if the browser wrote
    // none.
    std::filesystem::remove(png);
    chromium("--hide-scrollbars --window-size=720,900 --screenshot='" + png.string() + "'", consentUrl(),
             work_ / "screenshot.out");
    std::string bytes = readText(png);
    ASSERT_GT(bytes.size(), 2000u) << png;
    // The eight bytes that open a PNG file.
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
}  // namespace mcp::oauth::test
