#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "mcp/support/CommandBoundary.h"
#include "mcp/support/HandleRegistry.h"
#include "mcp/toolset/McpToolCatalogue.h"
#include "mcp/toolset/McpToolset.h"
#include "mcp/toolset/McpToolsetHelpers.h"
#include "platform/Errors.h"

namespace mcp::toolset {
namespace {

using H = McpToolsetHelpers;

// The tool list agents must see, transcribed from the catalogue's table independently of the code.
const Json& expectedTools() {
    static const Json tools = [] {
        const std::string path = std::string(TOLVANE_TEST_DATA) + "/mcp/tool-catalogue.json";
        std::ifstream in(path);
        if (!in) throw std::runtime_error("Cannot open " + path);
        std::stringstream text;
        text << in.rdbuf();
        return Json::parse(text.str());
    }();
    return tools;
}

const CatalogueEntry& entry(std::string_view name) {
    for (const CatalogueEntry& e : toolCatalogue())
        if (e.name == name) return e;
    throw std::runtime_error("No tool " + std::string(name));
}

Json builtSchema(std::string_view name) {
    const CatalogueEntry& e = entry(name);
    return H::tool(std::string(e.name), std::string(e.description), e.schema).inputSchema;
}

TEST(McpToolCatalogueTest, BuiltToolsEqualTheExpectedListInOrder) {
    const Json& expected = expectedTools();
    const std::vector<CatalogueEntry>& catalogue = toolCatalogue();
    ASSERT_EQ(catalogue.size(), expected.size());
    for (std::size_t i = 0; i < catalogue.size(); ++i) {
        const CatalogueEntry& e = catalogue[i];
        framework::Tool tool = H::tool(std::string(e.name), std::string(e.description), e.schema);
        const Json& want = expected[i];
        EXPECT_EQ(tool.name, want["name"].get<std::string>()) << "#" << i + 1;
        EXPECT_EQ(tool.description, want["description"].get<std::string>()) << e.name;
        // Ordered JSON: the dump compares member order as well as content.
        EXPECT_EQ(tool.inputSchema.dump(), want["inputSchema"].dump()) << e.name;
        // The text itself holds nothing that building drops, so what agents see is the text.
        EXPECT_EQ(Json::parse(e.schema).dump(), want["inputSchema"].dump()) << e.name;
    }
}

TEST(McpToolCatalogueTest, NamesAreUnique) {
    std::set<std::string_view> names;
    for (const CatalogueEntry& e : toolCatalogue())
        EXPECT_TRUE(names.insert(e.name).second) << e.name;
}

// The form every schema keeps: object schemas with properties, required names in property order,
// each property typed, nested option objects without defaults, nothing else.
TEST(McpToolCatalogueTest, EverySchemaKeepsTheObjectForm) {
    const std::set<std::string> types{"string", "integer", "boolean", "object"};
    const std::set<std::string> propertyMembers{"type", "default", "enum", "minimum", "description", "properties"};
    for (const CatalogueEntry& e : toolCatalogue()) {
        SCOPED_TRACE(std::string(e.name));
        Json schema = Json::parse(e.schema);
        for (const auto& [key, value] : schema.items())
            EXPECT_TRUE(key == "type" || key == "properties" || key == "required") << key;
        EXPECT_EQ(schema["type"], "object");
        ASSERT_TRUE(schema["properties"].is_object());

        std::vector<std::string> order;
        for (const auto& [name, property] : schema["properties"].items()) {
            order.push_back(name);
            ASSERT_TRUE(types.count(property.value("type", ""))) << name;
            for (const auto& [key, value] : property.items())
                EXPECT_TRUE(propertyMembers.count(key)) << name;
            if (property.contains("default")) {
                const std::string& type = property["type"].get_ref<const std::string&>();
                EXPECT_TRUE((type == "string" && property["default"].is_string()) ||
                            (type == "integer" && property["default"].is_number_integer()) ||
                            (type == "boolean" && property["default"].is_boolean()))
                    << name << " default " << property["default"].dump();
            }
            if (property["type"] == "object") {
                ASSERT_EQ(property.size(), 2u) << name;
                for (const auto& [field, inner] : property["properties"].items())
                    EXPECT_TRUE(inner.size() == 1 && inner.contains("type")) << name << "." << field;
            } else {
                EXPECT_FALSE(property.contains("properties")) << name;
            }
        }

        if (!schema.contains("required")) continue;
        ASSERT_FALSE(schema["required"].empty());
        std::size_t at = 0;
        for (const Json& required : schema["required"]) {
            while (at < order.size() && order[at] != required)
                ++at;
            EXPECT_LT(at, order.size()) << required << " is unknown or out of order";
        }
    }
}

TEST(McpToolCatalogueTest, ToolsWithoutRequiredArguments) {
    Json version = builtSchema("get_version");
    EXPECT_EQ(version.dump(), R"({"type":"object","properties":{}})");
    EXPECT_FALSE(version.contains("required"));

    Json status = builtSchema("fernwick_status");
    EXPECT_EQ(status["properties"].size(), 1u);
    EXPECT_FALSE(status.contains("required"));

    for (const CatalogueEntry& e : toolCatalogue()) {
        if (e.name == "get_version" || e.name == "fernwick_status") continue;
        EXPECT_TRUE(builtSchema(e.name).contains("required")) << e.name;
    }
}

// Where a property member appears anywhere in the catalogue, as "tool.property".
std::set<std::string> propertiesWith(const std::string& member) {
    std::set<std::string> found;
    for (const CatalogueEntry& e : toolCatalogue()) {
        const Json schema = Json::parse(e.schema);
        for (const auto& [name, property] : schema["properties"].items())
            if (property.contains(member)) found.insert(std::string(e.name) + "." + name);
    }
    return found;
}

TEST(McpToolCatalogueTest, OnlyTheIdleTimeoutAndListingOffsetHaveBoundsAndOnlyTunnelProtocolsAnEnum) {
    const std::set<std::string> described{"ssh_connect.idleConnectionTimeoutSeconds", "sftp_ls.offset"};
    EXPECT_EQ(propertiesWith("minimum"), described);
    EXPECT_EQ(propertiesWith("description"), described);
    EXPECT_EQ(propertiesWith("enum"),
              (std::set<std::string>{"tunnel_open_local.protocol", "tunnel_open_remote.protocol"}));

    Json timeout = Json::parse(entry("ssh_connect").schema)["properties"]["idleConnectionTimeoutSeconds"];
    EXPECT_EQ(timeout["minimum"], 0);
    EXPECT_EQ(timeout["description"],
              "Override the established SSH connection idle timeout in seconds. Use 0 to disable it.");
    EXPECT_FALSE(timeout.contains("default"));
    Json protocol = Json::parse(entry("tunnel_open_local").schema)["properties"]["protocol"];
    EXPECT_EQ(protocol["enum"].dump(), R"(["tcp","unix"])");
    EXPECT_EQ(protocol["default"], "tcp");
}

TEST(McpToolCatalogueTest, OnlyFileWritesDefaultToBase64) {
    std::set<std::string> base64True;
    std::set<std::string> base64False;
    for (const CatalogueEntry& e : toolCatalogue()) {
        Json properties = Json::parse(e.schema)["properties"];
        if (!properties.contains("base64")) continue;
        ASSERT_TRUE(properties["base64"]["default"].is_boolean()) << e.name;
        (properties["base64"]["default"].get<bool>() ? base64True : base64False).insert(std::string(e.name));
    }
    EXPECT_EQ(base64True, std::set<std::string>{"sftp_file_write"});
    EXPECT_EQ(base64False, (std::set<std::string>{"sftp_file_read", "socket_read", "socket_write", "shell_read"}));
}

TEST(McpToolCatalogueTest, SchemaGroupsAreIdentical) {
    const std::vector<std::vector<std::string_view>> groups{
        {"ssh_status", "ssh_close"},
        {"socket_status", "socket_close"},
        {"expect_close", "expect_get_character_encoding", "expect_in_startup", "expect_is_closed", "expect_exit",
         "expect_get_newline", "expect_get_num_commands_executed", "expect_get_os_type", "expect_get_os_description"},
        {"expect_execute_with_output", "expect_execute_with_exit_code", "expect_execute"},
        {"sftp_close", "sftp_pwd"},
        {"tunnel_open_local", "tunnel_open_remote"},
    };
    for (const auto& group : groups) {
        const std::string first = Json::parse(entry(group.front()).schema).dump();
        for (std::string_view name : group)
            EXPECT_EQ(Json::parse(entry(name).schema).dump(), first) << name;
    }
    // Every expect tool that takes nothing but the handle belongs to the group of nine.
    std::size_t handleOnly = 0;
    const std::string expectHandle = Json::parse(entry("expect_close").schema).dump();
    for (const CatalogueEntry& e : toolCatalogue())
        if (Json::parse(e.schema).dump() == expectHandle) ++handleOnly;
    EXPECT_EQ(handleOnly, 9u);
}

// ---- The declarations every table is derived from.

const ToolDeclaration& declaration(std::string_view name) {
    for (const ToolDeclaration& d : McpToolset::declarations())
        if (d.name == name) return d;
    throw std::runtime_error("No declaration of " + std::string(name));
}

bool hasHandler(const ToolDeclaration& d) {
    return std::visit([](const auto& handler) { return static_cast<bool>(handler); }, d.handler);
}

TEST(McpToolDeclarationsTest, EveryToolButGetVersionIsGatedInTheOrderOfTheList) {
    std::vector<std::string_view> listed;
    for (const CatalogueEntry& e : toolCatalogue())
        if (e.name != "get_version") listed.push_back(e.name);
    std::vector<std::string_view> gated;
    for (const support::StandardGatedTool* tool : McpToolset::gatedTools().values()) {
        gated.push_back(tool->toolName());
        EXPECT_EQ(tool->properties(), *declaration(tool->toolName()).gated) << tool->toolName();
    }
    EXPECT_EQ(gated, listed);
    EXPECT_FALSE(declaration("get_version").gated);
    EXPECT_EQ(McpToolset::gatedTools().fromToolName("get_version"), nullptr);
    for (const ToolDeclaration& d : McpToolset::declarations())
        EXPECT_TRUE(hasHandler(d)) << d.name;
}

TEST(McpToolDeclarationsTest, ANameDeclaredTwiceFailsTheTable) {
    ToolDeclarations twice = McpToolset::declarations();
    twice.push_back(declaration("get_version"));
    EXPECT_THROW(McpToolset::gatedToolsOf(twice), platform::IllegalArgumentException);
    ToolDeclarations gatedTwice = McpToolset::declarations();
    gatedTwice.push_back(declaration("sftp_rm"));
    EXPECT_THROW(McpToolset::gatedToolsOf(gatedTwice), platform::IllegalArgumentException);
}

// The properties a tool declares must agree with its schema: a gate, the boundary and the
// registry read the arguments they name, so an argument the schema lacks is one no agent sends.
TEST(McpToolDeclarationsTest, DeclaredPropertiesNameArgumentsTheSchemaDeclares) {
    using support::HandleKind;
    const std::map<std::string, HandleKind> handleArguments = {{"sshHandle", HandleKind::SSH},
                                                               {"shellHandle", HandleKind::SHELL},
                                                               {"expectShellHandle", HandleKind::EXPECT_SHELL},
                                                               {"sftpHandle", HandleKind::SFTP},
                                                               {"sftpFileHandle", HandleKind::SFTP_FILE},
                                                               {"tunnelHandle", HandleKind::TUNNEL}};
    std::set<std::string_view> destructive;
    for (const ToolDeclaration& d : McpToolset::declarations()) {
        if (!d.gated) continue;
        SCOPED_TRACE(std::string(d.name));
        const Json schema = Json::parse(d.schema);
        const Json& properties = schema["properties"];
        const Json required = schema.value("required", Json::array());
        auto isRequired = [&](const std::string& name) {
            return std::find(required.begin(), required.end(), name) != required.end();
        };

        // The handle kind is the one registry handle the tool requires, or none when it requires none.
        HandleKind expected = HandleKind::NONE;
        for (const auto& [argument, kind] : handleArguments)
            if (isRequired(argument)) {
                EXPECT_EQ(expected, HandleKind::NONE) << "two registry handles";
                expected = kind;
            }
        EXPECT_EQ(d.gated->handle, expected);
        if (auto argument = support::HandleRegistry::handleArgumentOf(d.gated->handle)) {
            EXPECT_EQ(properties[std::string(*argument)]["type"], "string");
        }

        // A command argument is a declared text; every "command" or "cmd" is checked as one.
        if (auto argument = support::CommandBoundary::commandArgumentOf(d.gated->command)) {
            EXPECT_EQ(properties[std::string(*argument)]["type"], "string");
        } else {
            EXPECT_FALSE(properties.contains("command") || properties.contains("cmd"));
        }

        // The delete gate asks these tools for "confirm", so agents must be told it is a boolean.
        if (d.gated->destructive) {
            destructive.insert(d.name);
            EXPECT_EQ(properties["confirm"].dump(), R"({"type":"boolean","default":false})");
        }
    }
    EXPECT_EQ(destructive, (std::set<std::string_view>{"sftp_rmdir", "sftp_rm"}));
    // Besides them only ssh_connect declares "confirm": a connection gate may ask it of a connection.
    std::set<std::string> confirms;
    for (const std::string& property : propertiesWith("type"))
        if (property.ends_with(".confirm")) confirms.insert(property);
    EXPECT_EQ(confirms, (std::set<std::string>{"ssh_connect.confirm", "sftp_rmdir.confirm", "sftp_rm.confirm"}));
    // Tools that run a command shell-side are all mediated, with the kind of their argument.
    EXPECT_EQ(declaration("shell_write").gated->command, support::ToolCommand::SHELL_INPUT);
    EXPECT_EQ(declaration("expect_su").gated->command, support::ToolCommand::TRACKED_SU);
}

}  // namespace
}  // namespace mcp::toolset
