// The password dialogue over keyboard-interactive, step by step: what each set of answers
// returns, which prompts and instruction come next, and what reached the password providers.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Errors.h"
#include "server/PasswordAuthenticationProvider.h"
#include "server/PasswordKeyboardInteractiveProvider.h"
#include "server/ServerKeysSupport.h"

namespace server {
namespace {

using Verdict = PasswordAuthenticationProvider::Verdict;

// Answers from a table; records what it was asked.
class TablePasswords : public PasswordAuthenticationProvider {
public:
    // verdicts maps a password to its verdict for any user, and acceptChange is the one answer
    // given to every change request.
    TablePasswords(std::map<std::string, Verdict> verdicts, bool acceptChange)
        : verdicts_(std::move(verdicts)), acceptChange_(acceptChange) {}

    Verdict verifyPassword(brenlow::ssh::Connection&, std::string_view username, std::string_view password) override {
        // Recorded before the lookup, so refused passwords appear in the list too. A test can
        // therefore tell a password that was refused from one that was never offered.
        checked.push_back(std::string(username) + ":" + std::string(password));
        auto it = verdicts_.find(std::string(password));
        // A password missing from the table is refused, so an empty table makes a provider that
        // refuses everything.
        return it == verdicts_.end() ? Verdict::REFUSED : it->second;
    }
    bool changePassword(brenlow::ssh::Connection&, std::string_view username, std::string_view oldPassword,
                        std::string_view newPassword) override {
        changes.push_back(std::string(username) + ":" + std::string(oldPassword) + "->" + std::string(newPassword));
        return acceptChange_;
    }

    std::vector<std::string> checked;
    std::vector<std::string> changes;

private:
    std::map<std::string, Verdict> verdicts_;
    bool acceptChange_;
};

// The first two mirror the bool that setResponse returns. ACCEPTED does not mean logged in: an
// expired password is accepted and leads to the prompts for a new one, with hasAuthenticated still
// false.
enum class Result { REFUSED, ACCEPTED, NOT_ENOUGH_ANSWERS };

// One call of setResponse and the state expected right after it. Steps build on each other,
// because a case runs them all on the same dialogue.
struct Step {
    std::vector<std::string> answers;
    Result result;
    // Empty when the dialogue must ask nothing more, whether it succeeded, gave up or threw.
    std::vector<std::string> prompts;  // the next exchange's; all without echo
    // Empty means that the instruction is not checked in this step, not that it must be empty.
    std::string instruction;
    bool authenticated = false;
};

// A whole conversation with its providers. The last two lists matter as much as the steps, since
// they show which answers were passed on and which were dropped.
struct DialogueCase {
    const char* name;
    std::vector<std::map<std::string, Verdict>> providers;  // one table per provider, in order
    // Read by the same index as providers, so it needs at least one entry for each of them.
    std::vector<bool> acceptChange;                         // per provider
    std::vector<Step> steps;
    std::vector<std::string> checked;  // verifyPassword calls over all providers, in order
    std::vector<std::string> changes;  // changePassword calls over all providers, in order
};

const std::vector<std::string> PASSWORD{"Password:"};
const std::vector<std::string> NEW_PASSWORD{"New Password:", "Confirm Password:"};
const std::string SORRY = "Sorry, try again";
const std::string ENTER_NEW = "Enter new password for alice";
const std::string MISMATCH = "Passwords do not match! Enter new password for alice";

class PasswordDialogueTest : public ::testing::TestWithParam<DialogueCase> {};

TEST_P(PasswordDialogueTest, FollowsTheDialogue) {
    const auto& c = GetParam();
    // Both vectors point to the same objects. The dialogue gets them as plain providers, while
    // tables keeps the concrete type so that the recorded calls can be read at the end.
    std::vector<std::shared_ptr<TablePasswords>> tables;
    std::vector<std::shared_ptr<PasswordAuthenticationProvider>> providers;
    for (std::size_t i = 0; i < c.providers.size(); ++i) {
        tables.push_back(std::make_shared<TablePasswords>(c.providers[i], c.acceptChange[i]));
        providers.push_back(tables.back());
    }
    test::TestConnection connection;
    PasswordKeyboardInteractiveProvider dialogue(providers);
    EXPECT_EQ(dialogue.getName(), "password");

    // The opening exchange is the same for every case, with or without providers, so it is checked
    // here and not in the table.
    const auto first = dialogue.init(*connection, "alice");
    // Ends the test if the count is wrong, because the lines below index the first prompt.
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].prompt, "Password:");
    EXPECT_FALSE(first[0].echo);
    EXPECT_EQ(dialogue.getInstruction(), "Enter password for alice");

    // The dialogue lives across all the steps, so its count of attempts carries over from one to
    // the next.
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i + 1));
        const auto& step = c.steps[i];
        // New for each step, so that it holds only the prompts this response added and none left
        // from the step before.
        std::vector<KBIPrompt> next;
        if (step.result == Result::NOT_ENOUGH_ANSWERS) {
            try {
                dialogue.setResponse(step.answers, next);
                // Reached only when setResponse returns normally. The failure is not fatal, so the
                // checks after it still run and show the state.
                ADD_FAILURE() << "no failure";
            } catch (const platform::IllegalStateException& e) {
                // The text is compared as well as the type, because another illegal state would
                // throw the same exception.
                EXPECT_STREQ(e.what(), "Not enough answers!");
            }
        } else {
            EXPECT_EQ(dialogue.setResponse(step.answers, next), step.result == Result::ACCEPTED);
        }
        std::vector<std::string> prompts;
        for (const auto& p : next) {
            prompts.push_back(p.prompt);
            EXPECT_FALSE(p.echo);
        }
        // Also checked after an exception, where it shows that no prompts were handed out before
        // the throw.
        EXPECT_EQ(prompts, step.prompts);
        if (!step.instruction.empty()) {
            EXPECT_EQ(dialogue.getInstruction(), step.instruction);
        }
        EXPECT_EQ(dialogue.hasAuthenticated(), step.authenticated);
    }
    std::vector<std::string> checked, changes;
    // Joins the records provider by provider, not by time: all calls to the first come before
    // those to the second. Keep this in mind when writing the expected lists of a case with two
    // providers and several steps.
    for (const auto& t : tables) {
        checked.insert(checked.end(), t->checked.begin(), t->checked.end());
        changes.insert(changes.end(), t->changes.begin(), t->changes.end());
    }
    EXPECT_EQ(checked, c.checked);
    EXPECT_EQ(changes, c.changes);
}

const std::map<std::string, Verdict> RIGHT{{"right", Verdict::ACCEPTED}};
// Only "old" is known, and as expired. A new password offered to verifyPassword would be refused
// and would show up in checked, which these cases expect to hold "alice:old" alone.
const std::map<std::string, Verdict> EXPIRED{{"old", Verdict::CHANGE_REQUIRED}};

// In ChangeAcceptedBySecondProvider the first provider answers "old" with CHANGE_REQUIRED, so the
// second is not asked to verify it and checked has one entry. The change then goes to both: the
// first returns false, the second true, and that one success authenticates the user. Hence changes
// holds "alice:old->new" twice. With a single provider that returns false, as in ChangeRefused,
// the dialogue ends without new prompts.
INSTANTIATE_TEST_SUITE_P(
    Table, PasswordDialogueTest,
    ::testing::Values(
        // No provider: two answers are refused, the third response ends the dialogue unread.
        DialogueCase{"NoProviders",
                     {},
                     {},
                     {{{"a"}, Result::REFUSED, PASSWORD, SORRY},
                      {{"b"}, Result::REFUSED, PASSWORD, SORRY},
                      {{"c"}, Result::REFUSED, {}, SORRY}},
                     {},
                     {}},
        DialogueCase{
            "RightFirstTime", {RIGHT}, {false}, {{{"right"}, Result::ACCEPTED, {}, "", true}}, {"alice:right"}, {}},
        DialogueCase{"RightSecondTime",
                     {RIGHT},
                     {false},
                     {{{"wrong"}, Result::REFUSED, PASSWORD, SORRY}, {{"right"}, Result::ACCEPTED, {}, "", true}},
                     {"alice:wrong", "alice:right"},
                     {}},
        // The answer to the third prompt is never offered to the providers.
        DialogueCase{"RightOnlyAtTheThirdPrompt",
                     {RIGHT},
                     {false},
                     {{{"w1"}, Result::REFUSED, PASSWORD, SORRY},
                      {{"w2"}, Result::REFUSED, PASSWORD, SORRY},
                      {{"right"}, Result::REFUSED, {}, SORRY}},
                     {"alice:w1", "alice:w2"},
                     {}},
        // Providers are asked in order; the first that does not refuse decides.
        DialogueCase{"SecondProviderAccepts",
                     {{}, RIGHT},
                     {false, false},
                     {{{"right"}, Result::ACCEPTED, {}, "", true}},
                     {"alice:right", "alice:right"},
                     {}},
        DialogueCase{
            "ChangeRequiredThenChanged",
            {EXPIRED},
            {true},
            {{{"old"}, Result::ACCEPTED, NEW_PASSWORD, ENTER_NEW}, {{"new", "new"}, Result::ACCEPTED, {}, "", true}},
            {"alice:old"},
            {"alice:old->new"}},
        DialogueCase{
            "ChangeAcceptedBySecondProvider",
            {EXPIRED, {}},
            {false, true},
            {{{"old"}, Result::ACCEPTED, NEW_PASSWORD, ENTER_NEW}, {{"new", "new"}, Result::ACCEPTED, {}, "", true}},
            {"alice:old"},
            {"alice:old->new", "alice:old->new"}},
        DialogueCase{"ChangeRefused",
                     {EXPIRED},
                     {false},
                     {{{"old"}, Result::ACCEPTED, NEW_PASSWORD, ENTER_NEW}, {{"new", "new"}, Result::REFUSED, {}, ""}},
                     {"alice:old"},
                     {"alice:old->new"}},
        // A mismatch asks again without counting, but spends one of the attempts: the response
        // after it is the third and ends the dialogue unread.
        DialogueCase{"MismatchedConfirmation",
                     {EXPIRED},
                     {true},
                     {{{"old"}, Result::ACCEPTED, NEW_PASSWORD, ENTER_NEW},
                      {{"new", "wen"}, Result::ACCEPTED, NEW_PASSWORD, MISMATCH},
                      {{"new", "new"}, Result::REFUSED, {}, MISMATCH}},
                     {"alice:old"},
                     {}},
        DialogueCase{
            "NoAnswers", {RIGHT}, {false}, {{{}, Result::NOT_ENOUGH_ANSWERS, {}, "Enter password for alice"}}, {}, {}},
        DialogueCase{"OneAnswerForTheNewPassword",
                     {EXPIRED},
                     {true},
                     {{{"old"}, Result::ACCEPTED, NEW_PASSWORD, ENTER_NEW},
                      {{"new"}, Result::NOT_ENOUGH_ANSWERS, {}, ENTER_NEW}},
                     {"alice:old"},
                     {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace server
