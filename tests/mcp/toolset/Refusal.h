#pragma once
// What a refused tool call says: the text of its error result, or the message of the argument
// failure it threw (which the MCP framework turns into an error of its own).
#include <gtest/gtest.h>

#include <string>

#include "mcp/framework/McpServer.h"
#include "platform/Errors.h"

namespace mcp::toolset::test {

struct Refusal {
    bool thrown = false;
    std::string message;
};

template <typename Call>
Refusal refusalOf(Call&& call) {
    Refusal refusal;
    try {
        framework::CallToolResult result = call();
        EXPECT_TRUE(result.isError);
        refusal.message = result.content.at(0)["text"].template get<std::string>();
    } catch (const platform::Exception& e) {
        refusal.thrown = true;
        refusal.message = e.what();
    }
    return refusal;
}

}  // namespace mcp::toolset::test
