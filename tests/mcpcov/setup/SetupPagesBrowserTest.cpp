// The setup pages in headless Chromium, driven as an operator drives them (tests/scripts/
// setup_browser.py over the DevTools protocol), against the real servlet and service. The
// screenshots stay in the build's test artifact folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "mcpcov/setup/SetupTestSupport.h"

namespace mcpcov::setup::test {
namespace {

std::string shellQuote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted.push_back(c);
    }
    return quoted + "'";
}

class SetupPagesBrowserTest : public SetupServerTest {
protected:
    void SetUp() override {
        ASSERT_EQ(std::system("command -v chromium > /dev/null 2>&1"), 0) << "Debian's chromium is required";
        SetupServerTest::SetUp();
        start();
    }

    static std::filesystem::path artifacts() { return TOLVANE_TEST_ARTIFACTS; }

    json drive(const std::string& scenario, const std::string& screenshot = "") {
        std::string command = "/usr/bin/python3 " +
                              shellQuote((std::filesystem::path(TOLVANE_TEST_SCRIPTS) / "setup_browser.py").string()) +
                              " --origin " + shellQuote(origin()) + " --key=" + shellQuote(setupKey()) +
                              " --artifacts " + shellQuote(artifacts().string()) + " --scenario " + scenario;
        if (!screenshot.empty()) command += " --screenshot " + shellQuote(screenshot);
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) throw std::runtime_error("the browser driver did not start");
        std::string output;
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, n);
        int status = ::pclose(pipe);
        if (status != 0) throw std::runtime_error("the browser driver failed (" + std::to_string(status) + ")");
        return json::parse(output);
    }

    static void expectPng(const std::string& name) {
        std::filesystem::path png = artifacts() / name;
        ASSERT_TRUE(std::filesystem::exists(png)) << png;
        EXPECT_GT(std::filesystem::file_size(png), 2000u) << png;
    }

    // What a Covrel server might send back: markup in the code and the last error, and an address
    // of its choosing.
    void hostileCovrelAnswer(const std::string& verificationUri) {
        service->store().update([&](nodeonboarding::NodeOnboardingService::State& s) {
            s.covrel = true;
            s.covrelServer = "https://covrel.example";
            s.covrelDeviceCode = "device-code";
            s.covrelVerificationUri = verificationUri;
            s.covrelUserCode = "<b>WXYZ-1234</b>";
            s.lastError = "Unexpected registration error: <img src=x onerror=\"document.title='owned'\">";
        });
    }
};

TEST_F(SetupPagesBrowserTest, ClaimWithTheKeyChooseNothingAndSeeTheConnection) {
    for (const char* png : {"setup-page.png", "setup-connection-page.png"})
        std::filesystem::remove(artifacts() / png);
    json report = drive("complete-none");

    // The page claimed the session with the key from the fragment, then took the key out of the address.
    EXPECT_EQ(report["fragmentAfterClaim"], "");
    EXPECT_EQ(report["setupErrorShown"], false);
    EXPECT_EQ(report["boxes"], json::array({false, false}));
    EXPECT_TRUE(service->store().snapshot().claimed);
    EXPECT_TRUE(service->store().snapshot().completed);

    EXPECT_EQ(report["connectionStatus"], "Local MCP server ready.");
    EXPECT_EQ(report["connectionDetails"], "MCP URL: " + origin() + "/mcp\nBearer token: " + service->localMcpToken());
    EXPECT_EQ(report["tokenHelpShown"], false);
    // Nothing the pages do is blocked by their policy, and their scripts raise nothing.
    EXPECT_EQ(report["problems"], json::array()) << report.dump(2);

    // Another browser sees the status line and the help, never the token.
    EXPECT_EQ(report["strangerStatusCode"], 401);
    EXPECT_EQ(report["strangerDetailsShown"], false);
    std::string stranger = report["strangerText"];
    EXPECT_NE(stranger.find("Local MCP server ready."), std::string::npos) << stranger;
    EXPECT_NE(stranger.find("To view the local bearer token or change the services, open the Local setup URL"),
              std::string::npos);
    EXPECT_EQ(stranger.find(service->localMcpToken()), std::string::npos);

    expectPng("setup-page.png");
    expectPng("setup-connection-page.png");
}

TEST_F(SetupPagesBrowserTest, RemoteTextStaysTextAndOnlyAnHttpsAddressBecomesALink) {
    hostileCovrelAnswer("javascript:document.title='owned'");
    json report = drive("remote-text", "setup-page-covrel-not-https.png");
    EXPECT_EQ(report["title"], "Set up Tolvane SSH MCP");
    EXPECT_EQ(report["errorText"], "Unexpected registration error: <img src=x onerror=\"document.title='owned'\">");
    EXPECT_EQ(report["errorChildElements"], 0);
    EXPECT_EQ(report["approvalText"], "Approve this device: javascript:document.title='owned'  Code: <b>WXYZ-1234</b>");
    EXPECT_EQ(report["approvalLinks"], json::array());
    EXPECT_EQ(report["approvalElements"], json::array());
    EXPECT_EQ(report["injected"], 0);
    EXPECT_EQ(report["pollShown"], true);
    EXPECT_EQ(report["covFieldsShown"], true);
    EXPECT_EQ(report["pollRenderedUnticked"], false);
    EXPECT_EQ(report["saveRenderedUnticked"], true);
    EXPECT_EQ(report["problems"], json::array()) << report.dump(2);

    hostileCovrelAnswer("https://covrel.example/device?user_code=WXYZ");
    report = drive("remote-text", "setup-page-covrel-approval.png");
    EXPECT_EQ(report["approvalLinks"], json::array({"https://covrel.example/device?user_code=WXYZ"}));
    EXPECT_EQ(report["approvalElements"], json::array({"A"}));
    EXPECT_EQ(report["injected"], 0);
    expectPng("setup-page-covrel-approval.png");
}

TEST_F(SetupPagesBrowserTest, RecordedFailuresNameWhatThePageOffers) {
    // The device flow's own texts name a tool; the page names its button instead. A refused or
    // expired approval is over, and the Covrel card no longer says it waits.
    struct Case {
        const char* recorded;
        const char* shown;
        const char* card;
    };
    for (const Case& c :
         {Case{"Authorization code expired. Re-run covrel_register.",
               "The approval code expired. Press \u201cStart a new approval\u201d for a new code.",
               "The approval code expired at Covrel."},
          Case{"Authorization was denied by the user.",
               "The approval was denied at Covrel. Press \u201cStart a new approval\u201d to try again.",
               "Approval denied at Covrel."},
          Case{"Unexpected registration error: slow", "Unexpected registration error: slow",
               "Waiting for approval at Covrel."}}) {
        hostileCovrelAnswer("https://covrel.example/device?user_code=WXYZ");
        service->store().update([&](nodeonboarding::NodeOnboardingService::State& s) { s.lastError = c.recorded; });
        const json report = drive("remote-text", "setup-page-recorded-failure.png");
        EXPECT_EQ(report["errorText"], c.shown) << c.recorded;
        EXPECT_EQ(report["covState"], std::string(c.card)) << c.recorded;
        // The code stays on screen, and with it the buttons to check again or start anew.
        EXPECT_EQ(report["pollShown"], true) << c.recorded;
    }
}

TEST_F(SetupPagesBrowserTest, AFailedProvisioningShowsItsTextAndLetsTheOperatorRetry) {
    service->store().update([](nodeonboarding::NodeOnboardingService::State& s) {
        s.proxy = true;
        // A closed port: the provisioning fails at once, as it would with the issuer unreachable.
        s.issuer = "https://127.0.0.1:9";
        s.accessToken = "access-token";
    });
    json report = drive("provision");
    // Signed in, the choices and their state stay on screen beside the service form.
    EXPECT_EQ(report["choicesShown"], true);
    // What the provisioning recorded says more than the fixed answer to the request.
    const std::optional<std::string> recorded = service->store().snapshot().lastError;
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(report["errorText"], *recorded);
    // The refused answer is a 409 the page expects; nothing else went wrong.
    EXPECT_EQ(report["problems"], json::array()) << report.dump(2);
    expectPng("setup-page-pellix-service.png");
}

// The node restarts after its onboarding completed with Pellix: the logged setup address claims a
// new session and goes on to the connection page, whether the link came back up or not, also in a
// tab that was changing the node's services when its session ended.
TEST_F(SetupPagesBrowserTest, AfterARestartTheSetupAddressOfACompletedNodeShowsTheConnection) {
    service->store().update([](nodeonboarding::NodeOnboardingService::State& s) {
        s.claimed = true;
        s.proxy = true;
        s.issuer = ISSUER;
        s.accessToken = "access-token";
        s.workspaceId = "ws-1";
        s.workspaceName = "Workspace One";
        s.nodeId = "node-1";
        s.serviceId = "service-1";
        s.remoteMcpBearerCredential = "remote-credential";
        s.callbackHost = "127.0.0.1";
        s.callbackPort = 9;
        s.completed = true;
    });
    struct Case {
        const char* name;
        bool linkUp;
        const char* scenario;
        const char* status;
    };
    for (const Case& c :
         {Case{"link down", false, "open-completed", "Pellix disconnected."},
          Case{"link down, in a tab that was changing", false, "reopen-after-change", "Pellix disconnected."},
          Case{"link up", true, "open-completed", "Pellix connected."}}) {
        // A restart: a new service and server on the stored state, no session from before.
        server->stop();
        server.reset();
        servlet.reset();
        service.reset();
        start();
        service->setCallbackConnected([up = c.linkUp] { return up; });
        ASSERT_TRUE(service->store().snapshot().completed) << c.name;
        const json report = drive(c.scenario, "setup-address-completed-after-restart.png");
        EXPECT_EQ(report["path"], "/setup/connection") << c.name << ": " << report.dump(2);
        EXPECT_EQ(report["connectionStatus"], std::string(c.status)) << c.name;
        EXPECT_EQ(report["problems"], json::array()) << c.name << ": " << report.dump(2);
    }
}

}  // namespace
}  // namespace mcpcov::setup::test
