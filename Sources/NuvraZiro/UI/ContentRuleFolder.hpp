#pragma once

#include <filesystem>
#include <optional>

#include "Support/LockedScratchDirectory.hpp"

namespace nz {

// A private folder for one compilation of the web view's content rules, in a folder of the
// application's own. It is locked for as long as it lives, so that a later start can tell the
// folders a killed or quit run left behind from those a running instance still compiles in.
class ContentRuleFolder {
public:
    static constexpr const char* namePrefix = "nuvra-ziro-rules-";

    // A new owner-only folder in parent (itself made owner-only when missing); nothing when
    // either cannot be made.
    static std::optional<ContentRuleFolder> make(const std::filesystem::path& parent);
    // Removes parent's folders named like ours that are real directories of this user and that
    // no compilation holds.
    static void removeStale(const std::filesystem::path& parent);
    // The application's own parent: the web view's folder among the user's caches; empty when
    // the user has no caches folder.
    static std::filesystem::path systemParent();

    ContentRuleFolder(ContentRuleFolder&&) noexcept = default;
    ContentRuleFolder& operator=(ContentRuleFolder&&) = delete;
    // Removes the folder: a compiled rule keeps what it needs mapped.
    ~ContentRuleFolder();

    const std::filesystem::path& path() const { return folder_.path(); }

private:
    explicit ContentRuleFolder(LockedScratchDirectory folder) : folder_(std::move(folder)) {}

    LockedScratchDirectory folder_;
};

}  // namespace nz
