/*
 * Checks what GitHubTokenPrompt::ask reports for each way of answering it. Each case opens a modal
 * prompt over one parent window, types a text into its field and answers by a button, by Return,
 * or by closing the window. It then expects exactly one callback: the text exactly as typed on
 * save, with surrounding whitespace and the empty string kept, and std::nullopt on cancel or
 * close.
 */
#include "UI/GitHubTokenPrompt.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include <gtkmm/button.h>

#include "GuiTestSupport.hpp"

namespace {

using nz::GitHubTokenPrompt;
using namespace nz::test;

TEST(GitHubTokenPromptGuiTests, ReturnsTheTypedTokenOnSaveAndNothingOtherwise) {
    initializeGtk();
    Gtk::Window parent;
    parent.present();
    struct Case {
        std::string name;
        std::string typed;
        std::function<void(GitHubTokenPrompt&)> answer;
        std::optional<std::string> expected;
    };
    // pressed builds an answer that clicks the prompt's button with the given label.
    auto pressed = [](const char* label) {
        return [label](GitHubTokenPrompt& prompt) { click(findButtonWithLabel(prompt, label)); };
    };
    const std::vector<Case> cases{
        {"save", "  ghp_abc123 \t", pressed("保存"), "  ghp_abc123 \t"},
        {"save empty", "", pressed("保存"), ""},
        {"return saves", "github_pat_x",
         [](GitHubTokenPrompt& prompt) { gtk_widget_activate_default(GTK_WIDGET(prompt.field().gobj())); },
         "github_pat_x"},
        {"cancel", "ghp_abc", pressed("キャンセル"), std::nullopt},
        {"window closed", "ghp_abc", [](GitHubTokenPrompt& prompt) { prompt.close(); }, std::nullopt},
    };
    bool screenshotTaken = false;
    for (const auto& [name, typed, answer, expected] : cases) {
        SCOPED_TRACE(name);
        int answers = 0;
        std::optional<std::string> received = "<none>";
        auto* prompt = GitHubTokenPrompt::ask(&parent, [&](std::optional<std::string> token) {
            ++answers;
            received = std::move(token);
        });
        ASSERT_TRUE(spinUntil([&] { return prompt->get_mapped(); }));
        EXPECT_TRUE(prompt->get_modal());
        EXPECT_TRUE(showsText(*prompt, "GitHubに接続"));
        // clang-format off
        EXPECT_TRUE(showsText(*prompt, "対象リポジトリへpushできるアクセストークンを貼り付けてください。保存先はこのMacのKeychainで、次にRuntimeを起動したときから使われます。"));
        // clang-format on
        EXPECT_EQ(std::string(prompt->field().property_placeholder_text().get_value()), "ghp_… / github_pat_…");
        EXPECT_EQ(std::strlen(GitHubTokenPrompt::placeholder), 24u);
        // The peek icon is off, so the field offers no way to reveal the typed token.
        EXPECT_FALSE(prompt->field().get_show_peek_icon());
        prompt->field().set_text(typed);
        // Only the first case with typed text is captured, so the screenshot shows a filled field.
        if (!screenshotTaken && !typed.empty()) {
            saveScreenshot(*prompt, "github-token-prompt");
            screenshotTaken = true;
        }
        answer(*prompt);
        // Waits for the first answer, then pauses 20 ms so that a second answer would still be
        // counted before the check.
        spinUntil([&] { return answers > 0; });
        spinFor(std::chrono::milliseconds(20));
        EXPECT_EQ(answers, 1);
        EXPECT_EQ(received, expected);
    }
}

}  // namespace
