#pragma once
// The members of the onboarding state, in the order of the stored document. Each line gives
// the kind of the field (TEXT: text or null, BOOL, INT: 32-bit integer, NINT: 32-bit integer or
// null, NLONG: 64-bit integer or null), its name and its initial value.
#define MCPCOV_ONBOARDING_STATE_FIELDS(F)                            \
    F(INT, version, 1)                                               \
    F(TEXT, setupKey, std::nullopt)                                  \
    F(TEXT, localMcpToken, std::nullopt)                             \
    F(BOOL, claimed, false)                                          \
    F(BOOL, completed, false)                                        \
    F(BOOL, covrel, false)                                           \
    F(BOOL, proxy, false)                                            \
    F(TEXT, covrelServer, std::nullopt)                              \
    F(TEXT, covrelClientId, std::string("tolvane-ssh-mcp-cov"))      \
    F(TEXT, covrelDeviceCode, std::nullopt)                          \
    F(TEXT, covrelVerificationUri, std::nullopt)                     \
    F(TEXT, covrelUserCode, std::nullopt)                            \
    F(BOOL, covrelReady, false)                                      \
    F(TEXT, issuer, std::nullopt)                                    \
    F(TEXT, clientId, std::nullopt)                                  \
    F(TEXT, clientSecret, std::nullopt)                              \
    F(TEXT, callbackUri, std::nullopt)                               \
    F(TEXT, pendingIssuer, std::nullopt)                             \
    F(TEXT, pendingClientId, std::nullopt)                           \
    F(TEXT, pendingClientSecret, std::nullopt)                       \
    F(TEXT, pendingCallbackUri, std::nullopt)                        \
    F(TEXT, oauthState, std::nullopt)                                \
    F(TEXT, oauthSessionId, std::nullopt)                            \
    F(NLONG, pendingOAuthExpiresAt, std::nullopt)                    \
    F(TEXT, pkceVerifier, std::nullopt)                              \
    F(TEXT, nonce, std::nullopt)                                     \
    F(TEXT, accessToken, std::nullopt)                               \
    F(TEXT, refreshToken, std::nullopt)                              \
    F(NLONG, accessTokenExpiresAt, std::nullopt)                     \
    F(TEXT, workspaceId, std::nullopt)                               \
    F(TEXT, workspaceName, std::nullopt)                             \
    F(TEXT, nodeName, std::string("Tolvane SSH MCP"))                \
    F(TEXT, serviceName, std::string("Tolvane SSH MCP"))             \
    F(TEXT, serviceDescription, std::string("Internal MCP service")) \
    F(TEXT, nodeId, std::nullopt)                                    \
    F(TEXT, serviceId, std::nullopt)                                 \
    F(TEXT, cloudPublicKey, std::nullopt)                            \
    F(TEXT, callbackHost, std::nullopt)                              \
    F(NINT, callbackPort, std::nullopt)                              \
    F(TEXT, remoteMcpBearerCredential, std::nullopt)                 \
    F(TEXT, hostIdentityPath, std::nullopt)                          \
    F(TEXT, lastError, std::nullopt)
