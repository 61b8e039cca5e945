#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>

namespace nz::test {

// The user and group a test's runtime files belong to.
//
// The container road refuses to run the runtime as root, and it insists that every runtime
// directory and one-time file belongs to the runtime user. Run as root (as CI does), a test
// therefore takes a non-root id: it hands its private tree to that id, and performs the calls
// that create runtime files with the calling thread's file-system identity switched to it
// (setfsuid/setfsgid, which last for the call only and affect no other thread). Child processes
// are unaffected: exec resets the file-system identity. Run as an ordinary user, the ids are the
// process's own and nothing is switched.
class RuntimeFileOwner {
public:
    // Hands the tree at root (and every entry below it) to the owner when run as root.
    explicit RuntimeFileOwner(const std::filesystem::path& root);

    std::uint32_t userID() const { return userID_; }
    std::uint32_t groupID() const { return groupID_; }
    bool switchesIdentity() const { return switches_; }

    // Gives a path created later (by the test, as root) to the owner as well.
    void adopt(const std::filesystem::path& path) const;

    // Calls the function with this thread's file-system identity set to the owner's.
    template <typename Function>
    decltype(auto) act(Function&& function) const {
        Switch guard(*this);
        return std::forward<Function>(function)();
    }

private:
    class Switch {
    public:
        explicit Switch(const RuntimeFileOwner& owner);
        ~Switch();
        Switch(const Switch&) = delete;
        Switch& operator=(const Switch&) = delete;

    private:
        static void restore();
        bool active_;
    };

    std::uint32_t userID_;
    std::uint32_t groupID_;
    bool switches_;
};

}  // namespace nz::test
