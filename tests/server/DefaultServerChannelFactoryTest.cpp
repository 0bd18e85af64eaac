// The server channel factory's choices by name, without a connection: which channel types and
// commands it refuses, with which texts, and how a registered command is run.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "brenlow/ssh/UnsupportedChannelException.h"
#include "server/DefaultServerChannelFactory.h"

namespace server {
namespace {

std::string refusalOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const brenlow::ssh::UnsupportedChannelException& e) {
        return e.what();
    }
    return "<accepted>";
}

TEST(DefaultServerChannelFactoryTest, ChannelTypesMatchExactly) {
    DefaultServerChannelFactory factory;
    for (const std::string type : {"Session", "SESSION", "session ", "direct-TCPIP", "x11", "forwarded-tcpip", ""}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(refusalOf([&] { factory.createChannel(type, nullptr); }), type + " is not a supported channel type");
    }
}

TEST(DefaultServerChannelFactoryTest, CommandsAreRefusedUnlessRegistered) {
    DefaultServerChannelFactory factory;
    const std::map<std::string, std::string> environment{{"LANG", "C"}};
    EXPECT_EQ(refusalOf([&] { factory.executeCommand(nullptr, {}, environment); }), "No arguments provided");
    EXPECT_EQ(refusalOf([&] { factory.executeCommand(nullptr, {"ls", "-l"}, environment); }), "Command ls not found");

    struct Run {
        std::vector<std::string> arguments;
        std::map<std::string, std::string> environment;
    };
    auto runs = std::make_shared<std::vector<Run>>();
    class Recording : public ExecutableCommand {
    public:
        explicit Recording(std::shared_ptr<std::vector<Run>> runs) : runs_(std::move(runs)) {}
        void execute(const std::shared_ptr<SessionChannelNG>&, const std::vector<std::string>& arguments,
                     const std::map<std::string, std::string>& environment) override {
            runs_->push_back({arguments, environment});
        }

    private:
        std::shared_ptr<std::vector<Run>> runs_;
    };
    factory.registerCommand("ls", [runs] { return std::make_unique<Recording>(runs); });
    EXPECT_EQ(refusalOf([&] { factory.executeCommand(nullptr, {"ls", "-l"}, environment); }), "<accepted>");
    // Names are exact: another case is another command.
    EXPECT_EQ(refusalOf([&] { factory.executeCommand(nullptr, {"LS"}, environment); }), "Command LS not found");
    ASSERT_EQ(runs->size(), 1u);
    EXPECT_EQ((*runs)[0].arguments, (std::vector<std::string>{"ls", "-l"}));
    EXPECT_EQ((*runs)[0].environment, environment);
}

}  // namespace
}  // namespace server
