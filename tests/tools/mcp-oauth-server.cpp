// The OAuth authorisation server alone on 127.0.0.1 and a free port, for curl and browser checks:
//   mcp-oauth-server --token TOKEN --state-dir DIR [--issuer URL] [--endpoint PATH] [--trust-proxy-headers]
// Prints "PORT <n>" once it listens, then serves until it is killed.
#include <httplib.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "mcp/oauth/FormOAuthAuthorizationProvider.h"
#include "mcp/oauth/McpOAuthHandler.h"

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
        httplib::Server http;
        handler.mount(http);
        int port = http.bind_to_any_port("127.0.0.1");
        if (port <= 0) {
            std::cerr << "cannot bind 127.0.0.1\n";
            return 1;
        }
        std::cout << "PORT " << port << std::endl;
        return http.listen_after_bind() ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "mcp-oauth-server: " << e.what() << "\n";
        return 1;
    }
}
