// The OAuth authorisation server alone on 127.0.0.1 and a free port, for curl and browser checks:
//   mcp-oauth-server --token TOKEN --state-dir DIR [--issuer URL] [--endpoint PATH] [--trust-proxy-headers]
// Prints "PORT <n>" once it listens, then serves until it is killed.

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "mcp/http/HttpServer.h"
#include "mcp/oauth/FormOAuthAuthorizationProvider.h"
#include "mcp/oauth/McpOAuthHandler.h"
#include "platform/Thread.h"

int main(int argc, char** argv) {
    std::optional<std::string> token, stateDir, issuer;
    std::string endpoint = "/mcp";
    mcp::oauth::OAuthSettings settings;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << arg << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--token") {
            token = value();
        } else if (arg == "--state-dir") {
            stateDir = value();
        } else if (arg == "--issuer") {
            issuer = value();
        } else if (arg == "--endpoint") {
            endpoint = value();
        } else if (arg == "--trust-proxy-headers") {
            settings.trustProxyHeaders = true;
        } else {
            std::cerr << "unknown argument " << arg << "\n";
            return 2;
        }
    }
    if (!token || !stateDir) {
        std::cerr << "usage: mcp-oauth-server --token TOKEN --state-dir DIR [--issuer URL] [--endpoint PATH]"
                     " [--trust-proxy-headers]\n";
        return 2;
    }
    try {
        auto provider = std::make_shared<mcp::oauth::FormOAuthAuthorizationProvider>(*token);
        mcp::oauth::McpOAuthHandler handler(endpoint, issuer, provider, *stateDir, settings);
        mcp::http::HttpServer http;
        handler.mount(http);
        int port = http.bind("127.0.0.1", 0);
        http.start();
        std::cout << "PORT " << port << std::endl;
        // Serves until the test stops the process.
        while (true)
            platform::Thread::sleepFor(60'000);
    } catch (const std::exception& e) {
        std::cerr << "mcp-oauth-server: " << e.what() << "\n";
        return 1;
    }
}
