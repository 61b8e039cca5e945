#pragma once

#include <functional>
#include <optional>
#include <string>

#include <gtkmm/passwordentry.h>
#include <gtkmm/window.h>

namespace nz {

// The modal prompt for a GitHub personal access token, typed into a masked field. It answers
// once: the text exactly as typed for "保存", nothing for "キャンセル" or a closed window.
class GitHubTokenPrompt : public Gtk::Window {
public:
    using Completion = std::function<void(std::optional<std::string>)>;

    // Shows a prompt that deletes itself after answering; the pointer is valid until then.
    static GitHubTokenPrompt* ask(Gtk::Window* parent, Completion completion);

    // GitHub's classic and fine-grained token prefixes.
    static constexpr const char* placeholder = "ghp_… / github_pat_…";

    Gtk::PasswordEntry& field() { return field_; }

private:
    GitHubTokenPrompt(Gtk::Window* parent, Completion completion);
    void answer(std::optional<std::string> token);

    Completion completion_;
    bool answered_ = false;
    Gtk::PasswordEntry field_;
};

}  // namespace nz
